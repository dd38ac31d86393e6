#pragma once

// LegacyLayoutManifest: the manifest "layout.json" that data roots of an older layout
// hold (and its temporary copies). This program never writes one; it reads candidate
// files only to recognise them, and the data-root check removes those that parse.
//
// Keys, in this order, all required, unknown keys rejected (the object and the array
// form of the document rules in json_document.hpp):
//   "schema_version"        u32
//   "layout_version"        u32
//   "initialization_token"  string (any text)

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "json/json_document.hpp"
#include "json/json_read_error.hpp"

namespace kestrum {

struct LegacyLayoutManifest {
  std::uint32_t schema_version = 0;
  std::uint32_t layout_version = 0;
  std::string initialization_token;

  friend bool operator==(const LegacyLayoutManifest&, const LegacyLayoutManifest&) = default;
  static const JsonDocumentType<LegacyLayoutManifest>& json_type();
};

// Reads a whole file's bytes as a manifest; a reading error when they are anything else.
[[nodiscard]] std::expected<LegacyLayoutManifest, JsonReadError>
parse_legacy_layout_manifest(std::string_view bytes);

} // namespace kestrum
