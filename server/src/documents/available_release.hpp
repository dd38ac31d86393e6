#pragma once

// AvailableRelease: a published release as the update check reads it from the update
// service and the administration's update status writes it:
//   {"version", "released", "url", "sha256", "notes"}, all strings, written in this
// order. Only "version" is required; the others read as "" when absent. Unknown keys are
// skipped (it is a reply of an outside service). A plain value.

#include <string>

#include "json/json_document.hpp"

namespace kestrum {

struct AvailableRelease {
  std::string version;
  std::string released;
  std::string url;
  std::string sha256;
  std::string notes;

  friend bool operator==(const AvailableRelease&, const AvailableRelease&) = default;
  static const JsonDocumentType<AvailableRelease>& json_type();
};

} // namespace kestrum
