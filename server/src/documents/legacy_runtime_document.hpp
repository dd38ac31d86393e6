#pragma once

// The two older shapes of the runtime settings section "open_nap_runtime", which only
// the schema migrations read, and their conversion into the present RuntimeDocument.
//
//   LegacyRuntimeDocumentV2  {"serverFqdn": string, "maxSessions": usize,
//                             "maxPayload": usize, "loginTimeoutMillis": u64}
//   LegacyRuntimeDocumentV3  the same four keys, then "protocolLocale": "ja-JP" | "en"
//
// Both: every key required, null nowhere, unknown keys rejected (so a V3 document is
// not a V2 one, and a present-day RuntimeDocument is neither), a repeated key is the
// duplicate-field error; the sequence form is an array of exactly 4 (V2) or 5 (V3)
// elements; range errors of maxSessions and maxPayload expect "usize". Errors are
// JsonReadError with the document names "struct LegacyRuntimeDocumentV2" and "struct
// LegacyRuntimeDocumentV3". Only V3 is ever written: compact, five keys in that order.
//
// All functions are pure and thread-safe.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "documents/force_enter_settings.hpp"
#include "documents/open_nap_settings.hpp"
#include "json/json_document.hpp"
#include "json/json_read_error.hpp"

namespace kestrum {

struct LegacyRuntimeDocumentV2 {
  std::string server_fqdn;
  std::uint64_t max_sessions = 0;
  std::uint64_t max_payload = 0;
  std::uint64_t login_timeout_millis = 0;

  [[nodiscard]] static std::expected<LegacyRuntimeDocumentV2, JsonReadError>
  from_json_text(std::string_view text);

  friend bool operator==(const LegacyRuntimeDocumentV2&, const LegacyRuntimeDocumentV2&) = default;
  static const JsonDocumentType<LegacyRuntimeDocumentV2>& json_type();
};

struct LegacyRuntimeDocumentV3 {
  std::string server_fqdn;
  std::uint64_t max_sessions = 0;
  std::uint64_t max_payload = 0;
  std::uint64_t login_timeout_millis = 0;
  ProtocolLocale protocol_locale = ProtocolLocale::Japanese;

  [[nodiscard]] static std::expected<LegacyRuntimeDocumentV3, JsonReadError>
  from_json_text(std::string_view text);
  [[nodiscard]] std::string to_json_text() const;

  // A version 2 document with the protocol locale it was always served in, "ja-JP".
  [[nodiscard]] static LegacyRuntimeDocumentV3 from_v2(LegacyRuntimeDocumentV2 v2);

  friend bool operator==(const LegacyRuntimeDocumentV3&, const LegacyRuntimeDocumentV3&) = default;
  static const JsonDocumentType<LegacyRuntimeDocumentV3>& json_type();
};

// The name keys that the six default role labels reserve: the default labels in lower
// case, in level order.
inline constexpr std::array<std::string_view, 6> kDefaultRoleReservedKeys{
    "leech", "user", "moderator", "admin", "elite", "console"};

// The complete document a version 3 document becomes: its five values; the other
// required keys as a fresh install has them ("allowUnregistered" false, "commonPassword"
// disabled, "unregisteredLevel" 1, "announcementEnabled" false); "roleReservedKeys" the
// keys of the default labels; every other member its default.
[[nodiscard]] RuntimeDocument runtime_document_from_v3(LegacyRuntimeDocumentV3 v3);

} // namespace kestrum
