#pragma once

// The multi-login switch, kept in the settings section "multi_login": whether one
// account may be logged in from more than one session at a time.
//
//   StoredMultiLogin   {"enabled": bool}   a JSON object, optionally surrounded by
//                      white space; "enabled" absent counts as false; other keys are
//                      ignored on reading and kept on writing; "enabled" given twice,
//                      or not a boolean, makes the document unusable.
//
// Reading is lenient: an absent section gives false; an unusable document gives false
// and one line "KESTRUM_MULTI_LOGIN_SETTINGS_DEGRADED error_id=invalid-document"; only
// a database failure is an error. Writing replaces "enabled" in the stored object
// (an unusable document is replaced by a new object) and upserts the section without a
// revision check (persistence/settings/side_section_store.hpp).
//
// Both run on the caller's connection inside its transaction; thread-safe as far as
// the connection is used by one thread.

#include <expected>
#include <string_view>

#include "json/json_document.hpp"
#include "persistence/sqlite/account_store_error.hpp"
#include "persistence/sqlite/sqlite.hpp"

namespace kestrum {

inline constexpr std::string_view kMultiLoginSection = "multi_login";

struct StoredMultiLogin {
  bool enabled = false;

  friend bool operator==(const StoredMultiLogin&, const StoredMultiLogin&) = default;
  static const JsonDocumentType<StoredMultiLogin>& json_type();
};

// The stored switch, by the reading rules above; Storage for a database failure.
[[nodiscard]] std::expected<bool, AccountStoreError>
read_multi_login_switch(Connection& connection);

// Stores the switch with `updater`; Storage for a database failure.
[[nodiscard]] std::expected<void, AccountStoreError>
write_multi_login_switch(Connection& connection, bool enabled, std::string_view updater);

} // namespace kestrum
