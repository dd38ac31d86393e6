#pragma once

// The schema migration runner of the main database.
//
// `run_migrations` brings a connection's schema to kTargetSchemaVersion (68), the last
// of the built-in migrations (persistence/database/migration_catalogue.hpp), or proves that it is
// already there, in one deferred transaction: an open either finds the schema current,
// upgrades it completely, or fails and leaves the file exactly as it was.
//
// The ledger: the table `schema_migrations` (version, applied_at, checksum), created by
// the runner itself, holds one row per applied migration; `checksum` is the migration's
// name, compared byte for byte with the built-in one. `PRAGMA user_version` mirrors the
// number of applied migrations. Between runs the rows are exactly versions 1 to
// `user_version` with their built-in names.
//
// Errors (AccountStoreError):
//   Storage               any failing statement (a step's CREATE on an existing object,
//                         COMMIT, a malformed ledger value, ...), with SQLite's error;
//   UnsupportedMigration  the ledger's highest version or `user_version` is above 68 (a
//                         database written by a newer program), carrying that number;
//   InvalidSchema         a ledger that does not match the built-in list, a schema or
//                         settings document a step refuses, or a checkpoint that finds a
//                         difference. Nothing repairs a schema that differs.
//
// All functions block; none keeps state between calls.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "persistence/sqlite/account_store_error.hpp"
#include "persistence/sqlite/sqlite.hpp"

namespace kestrum {

// Runs on a connection from Database::open_connection, which it has to itself for the
// whole run. On success, after the commit, writes
// "KESTRUM_SETTINGS_MAX_SESSIONS_CLAMPED previous={n} ceiling=65535" when the step of
// version 57 ran in this call and lowered the runtime document's "maxSessions".
[[nodiscard]] std::expected<void, AccountStoreError> run_migrations(Connection& connection);

// A ledger row as read.
struct MigrationLedgerRow {
  std::int64_t version = 0;
  std::string checksum;
  friend bool operator==(const MigrationLedgerRow&, const MigrationLedgerRow&) = default;
};

// `user_version` must not exceed 68 (UnsupportedMigration), and the ledger rows must
// pass verify_migration_names.
[[nodiscard]] std::expected<void, AccountStoreError> check_migration_ledger(Connection& connection);

// The rows (in ascending version order) must be exactly versions 1 to `user_version`,
// each with its built-in name (same length, same bytes); else InvalidSchema.
[[nodiscard]] std::expected<void, AccountStoreError>
verify_migration_names(std::int64_t user_version, std::span<const MigrationLedgerRow> rows);

// Restore vetting of a candidate main database, without migrating it: `user_version`
// between 1 and 68, a ledger table, and a ledger that passes verify_migration_names. A
// database behind version 68 passes; it is migrated when next opened as the main
// database.
[[nodiscard]] std::expected<void, AccountStoreError>
verify_completed_migrations(Connection& connection);

// verify_completed_migrations on its own read-only connection to `path` (no create flag,
// no connection pragmas, no journal mode change). A file that cannot be opened is
// Storage. May run while the server is serving.
[[nodiscard]] std::expected<void, AccountStoreError>
verify_database_file_migrations(const std::filesystem::path& path);

// The stored name of `version`, or none when the ledger has no row for it.
[[nodiscard]] std::expected<std::optional<std::string>, AccountStoreError>
stored_migration_checksum(Connection& connection, std::int64_t version);

// PRAGMA user_version.
[[nodiscard]] std::expected<std::int64_t, AccountStoreError>
read_user_version(Connection& connection);

} // namespace kestrum
