#pragma once

// The settings-document work of the migration steps: the two sections that migrations
// insert ("log_output" at version 11, "points" at version 20) and the rewrites of the
// stored runtime document (section "open_nap_runtime", versions 3, 7, 34, 35, 56, 57)
// and of the "points" document (version 60).
//
// A rewrite changes `json_value` alone: `revision`, `updated_at` and `updated_by` keep
// their stored values. A missing section is never an error: the rewrite does nothing.
// A stored document that cannot be read, or is not an object where one is needed,
// fails with `InvalidSchema`, so the migration run rolls back and the open fails. Any
// SQLite failure is `Storage` (including an insert that meets an existing section).
//
// Everything runs on the migration runner's connection inside its transaction.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "persistence/sqlite/account_store_error.hpp"
#include "persistence/sqlite/sqlite.hpp"

namespace kestrum {

using SettingsRewrite = std::expected<void, AccountStoreError>;

// ---- reading and writing sections -----------------------------------------------------

[[nodiscard]] std::expected<std::optional<std::string>, AccountStoreError>
read_runtime_document_text(Connection& connection);
[[nodiscard]] SettingsRewrite write_runtime_document_text(Connection& connection,
                                                          std::string_view text);
[[nodiscard]] std::expected<std::optional<std::string>, AccountStoreError>
read_settings_section_text(Connection& connection, std::string_view section);

// ---- the steps --------------------------------------------------------------------------

// Version 11: inserts "log_output" with revision 1, updated by "migration-v11".
[[nodiscard]] SettingsRewrite insert_log_output_section(Connection& connection);
// Version 20: inserts "points" with the default point settings document, revision 1,
// updated by "migration-v20".
[[nodiscard]] SettingsRewrite insert_points_section(Connection& connection);

// Versions 3 and 7: the runtime document upgrades of the settings model.
[[nodiscard]] SettingsRewrite upgrade_runtime_document_v3(Connection& connection);
[[nodiscard]] SettingsRewrite upgrade_runtime_document_v7(Connection& connection);

// Version 34: sets "announcementSenderKey" to the lower-case key of the string member
// "announcementSender"; nothing is written when that member is absent or not a string.
// The document is written back as compact JSON with object keys in byte order.
[[nodiscard]] SettingsRewrite add_announcement_sender_key(Connection& connection);

// Version 35: sets "roleReservedKeys" to the lower-case keys of the six built-in role
// labels followed by those of the strings in "roleDisplayNames", without duplicates.
// Written like version 34.
[[nodiscard]] SettingsRewrite add_role_reserved_keys(Connection& connection);

// Version 56: drops the three obsolete top-level keys.
[[nodiscard]] SettingsRewrite remove_obsolete_runtime_keys(Connection& connection);

// Version 57: lowers "maxSessions" to the ceiling. Reports the value before when it
// clamped, so that the runner can say so after its commit.
struct MaxSessionsClamp {
  std::uint64_t previous = 0;
  std::uint64_t ceiling = 0;
};
[[nodiscard]] std::expected<std::optional<MaxSessionsClamp>, AccountStoreError>
clamp_runtime_max_sessions(Connection& connection);

// Version 60: completes the "points" document with "negativeLimit" (0 when absent; a
// stored value is kept) and writes it in canonical form.
[[nodiscard]] SettingsRewrite complete_points_negative_limit(Connection& connection);

// The comparison key of a reserved name: every character replaced by its Unicode
// lower-case mapping on its own (a mapping of several characters contributes all of
// them; no context rule such as the Greek final sigma applies).
[[nodiscard]] std::string reserved_name_key(std::string_view name);

} // namespace kestrum
