#pragma once

// Generations of the main database: a complete online copy of "main.sqlite" in the data
// root's "backups" folder, "main-<kind>-<nanoseconds since 1970>.sqlite", with its
// manifest "<copy>.json" beside it (documents/backup_manifests.hpp). A copy counts only
// while its manifest validates against it (backup_listing.hpp), so the copy is flushed
// (file and folder) before the manifest is written, and the manifest goes in through a
// temporary name and a rename: a listed generation is always whole.
//
// Every function blocks and opens its own short-lived connections; asynchronous callers
// run them on the blocking-work pool. Nothing here locks: the names carry the time in
// nanoseconds, so two generations never share one.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "backup/backup_files.hpp"
#include "backup/main_backup_error.hpp"
#include "documents/backup_manifests.hpp"
#include "observability/operation_log.hpp"
#include "persistence/database/database.hpp"
#include "persistence/sqlite/sqlite.hpp"

namespace kestrum {

// What the backup operations and routes share. Copying shares the database handle and
// the log.
struct BackupRestoreState {
  std::optional<OperationLog> operation_log;
  Database database;
  std::filesystem::path backups_directory; // <data root>/backups
  std::filesystem::path state_directory;   // <data root>/state

  // The folders of `data_root`, without an operation log.
  [[nodiscard]] static BackupRestoreState for_data_root(Database database,
                                                        const std::filesystem::path& data_root);
};

// Copies the live main database into a new generation of `kind` ("hourly", "manual",
// "pre-import", "pre-restore") and writes its manifest. On failure nothing of it stays
// (removal failures aside): Io (folders, files, flush, manifest), Persistence (the main
// connection), Sqlite (the copy), or the inspection's error.
[[nodiscard]] std::expected<BackupManifest, MainBackupError>
create_backup_generation(const BackupRestoreState& state, std::string_view kind);

// Validates a database file and builds its manifest, writing nothing: it must open
// read-only (else Sqlite), carry a migration ledger matching the built-in one (else
// Invalid), pass "PRAGMA integrity_check" (a failing statement is Sqlite, a text other
// than "ok" Invalid) and be exactly at schema version 68 (else Invalid); size and digest
// failures are Io. `databaseFile` is `file_name`.
[[nodiscard]] std::expected<BackupManifest, MainBackupError>
inspect_backup_database(const std::filesystem::path& path, std::string_view file_name);

// The manifest of a copy finished at `now` (Unix seconds) whose file is `database_file`:
// `schema_version`, the time, this build's version and the copy's facts; the fields a
// manifest type has beyond these keep their defaults. For BackupManifest and
// VwbSnapshotManifest.
template <class Manifest>
[[nodiscard]] Manifest copy_manifest(std::int64_t schema_version, std::int64_t now,
                                     BackupFileFacts facts, std::string database_file);

// The present registered accounts of a copy below the console's level 5; none when the
// path is not a regular file or the count cannot be read.
[[nodiscard]] std::optional<std::uint64_t>
count_registered_users(const std::filesystem::path& path);

// Copies the "main" schema of `source` into a new 0600 database file at `destination`
// with the online backup API, 128 pages a step, 10 ms between steps that leave pages or
// find the source busy. Io when the file cannot be created, Sqlite otherwise.
[[nodiscard]] std::expected<void, MainBackupError>
copy_database_online(Connection& source, const std::filesystem::path& destination);

// Flushes the copy and its folder, then writes `manifest_text` as `<copy>.json`
// through `<copy>.json.tmp`. Io on failure.
[[nodiscard]] std::expected<void, MainBackupError>
write_manifest_beside(const std::filesystem::path& copy, std::string_view manifest_text);


} // namespace kestrum
