#pragma once

// The OpenNap TLS switch, kept in the settings section "open_nap_tls": whether the TLS
// upgrade is offered to OpenNap clients. The certificate of the upgrade is not here.
//
//   StoredOpenNapTls    {"enabled": bool}, "enabled" absent counts as true; unknown
//                       keys are skipped; a one-element array holding the boolean is
//                       accepted in place of the object and an empty array means the
//                       default. A repeated "enabled", a value that is not a boolean,
//                       any other JSON value or trailing characters make the document
//                       invalid.
//
// Reading is lenient: no row (or a NULL `json_value`) gives the default; an invalid
// document gives the default and one line
// "KESTRUM_OPEN_NAP_TLS_SETTINGS_DEGRADED error_id=invalid-document"; a database
// failure is Storage. Writing sets "enabled" in the stored object (other keys kept; a
// document that is not an object is replaced) and upserts the section without a
// revision check (persistence/settings/side_section_store.hpp).
//
// Both run on the caller's connection inside its transaction.

#include <cstdint>
#include <expected>
#include <string_view>

#include "json/json_document.hpp"
#include "persistence/sqlite/account_store_error.hpp"
#include "persistence/sqlite/sqlite.hpp"

namespace kestrum {

inline constexpr std::string_view kOpenNapTlsSection = "open_nap_tls";

struct StoredOpenNapTls {
  bool enabled = true;

  friend bool operator==(const StoredOpenNapTls&, const StoredOpenNapTls&) = default;
  static const JsonDocumentType<StoredOpenNapTls>& json_type();
};

// The stored document by the reading rules above.
[[nodiscard]] std::expected<StoredOpenNapTls, AccountStoreError>
read_open_nap_tls_settings(Connection& connection);

// Stores `enabled` with `updater`; answers the number of rows changed (1).
[[nodiscard]] std::expected<std::int64_t, AccountStoreError>
write_open_nap_tls_settings(Connection& connection, bool enabled, std::string_view updater);

} // namespace kestrum
