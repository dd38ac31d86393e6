#pragma once

// Field forms the application shell document shares with the web application:
//
//   "routes"      [ShellRoute]: {"id", "path", "labelKey"}, strings, in this order
//   "listPolicy"  ListPolicy: {"defaultPageSize": u16, "allowedPageSizes": [u16],
//                 "refreshIntervalsSeconds": [u16], "operationLogDisplayLimit": u16}
//   "localeNames" object of strings, keys in byte order: std::map<std::string, std::string>
//   "localeEntries" the same, or null: std::optional of that map
//
// Written compact by the shell document's writer; the keys of the two records are
// rejected when unknown on reading.

#include <cstdint>
#include <string>
#include <vector>

#include "json/json_document.hpp"

namespace kestrum {

struct ShellRoute {
  std::string id;
  std::string path;
  std::string label_key;

  friend bool operator==(const ShellRoute&, const ShellRoute&) = default;
  static const JsonDocumentType<ShellRoute>& json_type();
};

struct ListPolicy {
  std::uint16_t default_page_size = 0;
  std::vector<std::uint16_t> allowed_page_sizes;
  std::vector<std::uint16_t> refresh_intervals_seconds;
  std::uint16_t operation_log_display_limit = 0;

  friend bool operator==(const ListPolicy&, const ListPolicy&) = default;
  static const JsonDocumentType<ListPolicy>& json_type();
};

} // namespace kestrum
