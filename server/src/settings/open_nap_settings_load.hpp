#pragma once

// Loading the OpenNap settings from the main database, and the first initialisation of
// a database that has none.
//
// The settings are three sections of `app_settings` ("open_nap_listeners",
// "open_nap_runtime", "server_identity"): all three exist or none does, the first two
// carry the same revision (the OpenNap settings revision) and the identity revision 1.
// Loading reads them, normalises them into an OpenNapSettings record
// (normalize_runtime_document: the stored state that cannot be trusted fails the load
// with InvalidStoredSettings, a stored value breaking a setter rule with
// InvalidSettings, and the listed out-of-range values are replaced in the record with
// their diagnostic line and never written back), then merges the side sections
// (side_settings.hpp). A writing load also makes three in-place repairs of the stored
// runtime document that leave its revision, `updated_at` and `updated_by` alone: the
// retired "announcementSenderKey" is removed, role labels that a present registered
// user holds are reset (resolve_role_label_collisions), and the stored labels and
// reserved keys are rewritten to match the record (persist_role_labels).
//
// Service start: load_open_nap_settings; only when it answers SettingsNotInitialized,
// obtain a default server name and call load_or_initialize_open_nap_settings.
//
// Every function blocks (a connection of its own, SQLite, and for an initialisation a
// random UUID); asynchronous callers run them on the blocking-work pool. The writing
// loads run in one BEGIN IMMEDIATE transaction, so they serialise with every other
// writer of the database, and any failure rolls everything back: a failed
// initialisation leaves the database without settings. A connection, BEGIN, statement
// or COMMIT failure is Persistence.

#include <expected>
#include <optional>
#include <string_view>

#include "persistence/database/database.hpp"
#include "persistence/settings/open_nap_settings_error.hpp"
#include "persistence/sqlite/sqlite.hpp"
#include "settings/open_nap_runtime_settings.hpp"

namespace kestrum {

// The `updated_by`-free repair of the stored runtime document: removes the key
// "announcementSenderKey" when present, on the caller's connection and inside its
// transaction. Persistence when the statement fails.
[[nodiscard]] std::expected<void, OpenNapSettingsError>
remove_announcement_sender_key(Connection& connection);

// The current settings as every writer sees them, on the caller's connection and
// inside its transaction: reads the listener, runtime and identity sections in this
// order (the first one missing is SettingsNotInitialized), normalises them and merges
// the side sections. Writes nothing.
[[nodiscard]] std::expected<OpenNapSettings, OpenNapSettingsError>
read_open_nap_settings(Connection& connection);

// The plain load: read_open_nap_settings and the three repairs, committed.
// SettingsNotInitialized when a section is missing (also when only some are).
[[nodiscard]] std::expected<OpenNapSettings, OpenNapSettingsError>
load_open_nap_settings(const Database& database);

// The load that initialises an empty database: with no section stored, stores the
// settings of default_open_nap_settings(default_server_name) under a fresh random
// server id, all three sections at revision 1 by "system-bootstrap", and answers them
// (side values at their defaults). With some but not all sections stored:
// InvalidStoredSettings, nothing written. With all three: the plain load.
[[nodiscard]] std::expected<OpenNapSettings, OpenNapSettingsError>
load_or_initialize_open_nap_settings(const Database& database,
                                     std::string_view default_server_name);

// The read-only load (the import's view): none when no section is stored,
// InvalidStoredSettings when only some are, else the settings. Runs in a deferred
// transaction that is always rolled back: never writes, never repairs.
[[nodiscard]] std::expected<std::optional<OpenNapSettings>, OpenNapSettingsError>
load_open_nap_settings_if_initialized(const Database& database);

} // namespace kestrum
