/*
 * Binds the three manifest keys to their struct members, so that parsing a candidate file is one
 * call to the generic JSON reader.
 */
#include "persistence/data_root/legacy_layout_manifest.hpp"

#include "json/json_codec.hpp"

namespace kestrum {

const JsonDocumentType<LegacyLayoutManifest>& LegacyLayoutManifest::json_type() {
  using D = LegacyLayoutManifest;
  // Built on the first call and shared afterwards; C++ makes this initialisation thread-safe.
  static const JsonDocumentType<D> type(
      "LegacyLayoutManifest", JsonUnknownKeys::Reject,
      {
          json_field<&D::schema_version>("schema_version"),
          json_field<&D::layout_version>("layout_version"),
          json_field<&D::initialization_token>("initialization_token"),
      });
  return type;
}

std::expected<LegacyLayoutManifest, JsonReadError>
parse_legacy_layout_manifest(std::string_view bytes) {
  return json_from_text<LegacyLayoutManifest>(bytes);
}

} // namespace kestrum
