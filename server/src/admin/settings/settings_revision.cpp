/*
 * Numbers settings documents by their content and builds the answers that carry or enforce a
 * revision. A save's precondition comes in through the If-Match reader, and a store that refuses
 * the save has its error kind mapped to an HTTP status here. The two mappings differ in which
 * kinds count as invalid input, so they are not interchangeable.
 */
#include "admin/settings/settings_revision.hpp"

#include <array>
#include <string>
#include <utility>

#include <openssl/sha.h>

namespace kestrum {

std::optional<std::uint64_t> read_if_match_header(const AdminRequest& request) {
  return parse_revision_header(request.header("if-match"));
}

std::uint64_t family_content_revision(const JsonValue& document) {
  std::string text;
  // The member is erased from a copy, leaving the caller's document whole. A value that is not an
  // object, or an object without the member, is hashed as it stands.
  if (const JsonValue::Object* members = document.if_object();
      members != nullptr && members->contains("revision")) {
    JsonValue without = document;
    without.if_object()->erase("revision");
    text = without.to_json_text();
  } else {
    text = document.to_json_text();
  }
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  std::uint64_t revision = 0;
  // Big-endian: digest bytes 01 02 give 0x01 after the first pass and 0x0102 after the second;
  // eight passes fill the 64 bits exactly.
  for (std::size_t i = 0; i < 8; ++i) {
    revision = (revision << 8) | digest[i];
  }
  revision &= (std::uint64_t{1} << 53) - 1;
  return revision == 0 ? 1 : revision;
}

AdminResponse revisioned_json_response(std::uint64_t revision, std::string body) {
  AdminResponse response = AdminResponse::json(200, std::move(body));
  response.headers.emplace_back("ETag", "\"" + std::to_string(revision) + "\"");
  return response;
}

AdminResponse revision_conflict_response() {
  return AdminResponse::error(412, "revision_conflict");
}

AdminResponse if_match_required_response() {
  return AdminResponse::error(428, "if_match_required");
}

AdminResponse settings_store_refusal(const OpenNapSettingsError& error, std::string_view invalid,
                                     std::string_view unavailable) {
  switch (error.kind) {
  case OpenNapSettingsError::Kind::RevisionConflict:
    return revision_conflict_response();
  case OpenNapSettingsError::Kind::InvalidSettings:
  case OpenNapSettingsError::Kind::InvalidUpdater:
    // An empty code leaves the switch and falls to the 503 below.
    if (!invalid.empty()) {
      return AdminResponse::error(422, invalid);
    }
    break;
  default:
    break;
  }
  return AdminResponse::error(503, unavailable);
}

AdminResponse settings_apply_refusal(const OpenNapSettingsError& error, unsigned invalid_status,
                                     std::string_view invalid, std::string_view unavailable) {
  if (error.kind == OpenNapSettingsError::Kind::RevisionConflict) {
    return revision_conflict_response();
  }
  // InvalidUpdater is not matched here and ends as 503, unlike in settings_store_refusal.
  if (error.kind == OpenNapSettingsError::Kind::InvalidSettings) {
    return AdminResponse::error(invalid_status, invalid);
  }
  return AdminResponse::error(503, unavailable);
}

} // namespace kestrum
