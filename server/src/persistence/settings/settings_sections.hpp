#pragma once

// The settings section store: the statements through which the revisioned sections of
// `app_settings` are read, created and updated, and the revision rule they follow.
//
// Every setting that is not a command-line option is one JSON document per named
// section of `app_settings`, with a revision that grows by one with every write:
//   1. a section's first write stores revision 1;
//   2. every later write stores exactly the old revision plus one, and only while the
//      stored revision is still the one the writer read (a conditioned UPDATE that
//      must change exactly one row); a stale write changes nothing, `updated_at` and
//      `updated_by` included;
//   3. an expected revision of 2^64 - 1 has no successor (RevisionOverflow, before any
//      statement runs), and a revision above 2^63 - 1 does not fit the column
//      (RevisionOverflow too).
// In memory a revision is unsigned 64-bit; in the table it is a signed 64-bit integer
// with CHECK(revision > 0). A stored revision of 0 or less (possible only when the check
// was off) is InvalidStoredSettings and is never repaired here. The two OpenNap sections
// "open_nap_listeners" and "open_nap_runtime" are always written together with the same
// revisions; "server_identity" is written once, at revision 1.
//
// Every function runs on the caller's connection and inside the transaction the caller
// has begun (BEGIN IMMEDIATE for writes, so the read of the revision, the comparison
// and the update cannot interleave with another writer); none begins, commits or rolls
// back. Every SQLite failure is Persistence and leaves the rollback to the caller.
// Nothing is retried here.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "persistence/settings/open_nap_settings_error.hpp"
#include "persistence/sqlite/sqlite.hpp"

namespace kestrum {

inline constexpr std::string_view kListenersSection = "open_nap_listeners";
inline constexpr std::string_view kRuntimeSection = "open_nap_runtime";
inline constexpr std::string_view kIdentitySection = "server_identity";
// The `updated_by` of the first creation of the three OpenNap sections.
inline constexpr std::string_view kBootstrapUpdater = "system-bootstrap";

// A stored section: its document text and its revision (at least 1).
struct StoredSettingsSection {
  std::string json_text;
  std::uint64_t revision = 0;

  friend bool operator==(const StoredSettingsSection&, const StoredSettingsSection&) = default;
};

// The section's document and revision; none when the section has no row.
// InvalidStoredSettings when the stored revision is 0 or less (the text is dropped);
// Persistence when the statement fails or a column has the wrong type.
[[nodiscard]] std::expected<std::optional<StoredSettingsSection>, OpenNapSettingsError>
read_settings_section(Connection& connection, std::string_view section);

// The conditioned update: stores `json_text`, `new_revision`, the current time and
// `actor` in the section's row only while its revision is `expected_revision`, and
// returns the number of rows changed (1, or 0 for a stale or missing section; the
// caller decides what else means). RevisionOverflow without running anything when
// either revision is above 2^63 - 1.
[[nodiscard]] std::expected<std::int64_t, OpenNapSettingsError>
update_app_settings_section(Connection& connection, std::string_view section,
                            std::uint64_t expected_revision, std::uint64_t new_revision,
                            std::string_view json_text, std::string_view actor);

// The encoded listener and runtime documents of the OpenNap settings.
struct OpenNapSettingsTexts {
  std::string listeners;
  std::string runtime;
};

// Creates the three OpenNap sections of a server that has none: "open_nap_listeners",
// "open_nap_runtime" and "server_identity" (the document {"serverId": the lower-case
// hyphenated text of `server_id`}), in that order, each at revision 1 with `updated_by`
// "system-bootstrap". Plain inserts: an existing row makes its insert fail, and the
// first failure ends the operation with Persistence (the caller rolls back).
[[nodiscard]] std::expected<void, OpenNapSettingsError>
save_settings_families(Connection& connection, const std::array<std::uint8_t, 16>& server_id,
                       const OpenNapSettingsTexts& documents);

} // namespace kestrum
