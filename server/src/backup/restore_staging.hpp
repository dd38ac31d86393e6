#pragma once

// Staging a restore while the server runs: the chosen database (a listed generation or
// an uploaded file) is copied into the state folder, proven a sound database of a
// compatible schema, migrated to the current schema, checkpointed and validated; a
// "pre-restore" generation of the current main database is taken; then the copy becomes
// "state/pending-restore.sqlite", which the next start applies (main_restore.hpp). An
// earlier pending restore is replaced only once the new copy has passed every check.
//
// Staging shares the staging copy's name with every other staging, so callers hold the
// BackupWorkLock (backup_work_lock.hpp) around it. Blocking.

#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "backup/backup_generation.hpp"
#include "backup/main_backup_error.hpp"
#include "persistence/database/database.hpp"

namespace kestrum {

// True (`audit_warning`) when the restore was staged but its audit row could not be
// written; then "KESTRUM_DATABASE_RESTORE_DEGRADED error_id=restore-stage-audit-unavailable"
// was printed. Errors: Invalid for a source that is not a regular file or not a usable
// main database (not SQLite, a newer or foreign schema, a damaged page), Io for file
// failures (also a missing state folder), and those of the checks and the pre-restore
// generation. After a failure no staging copy remains.
[[nodiscard]] std::expected<bool, MainBackupError>
stage_restore(const BackupRestoreState& state, const std::filesystem::path& source,
              std::string_view actor);

// Checkpoints a staged database (consumed), removes its side files and inspects it:
// Persistence without a connection, Sqlite when the checkpoint fails, CheckpointBusy,
// Io for side files, and the inspection's errors.
[[nodiscard]] std::expected<void, MainBackupError> finalize_staged_database(Database staged);

} // namespace kestrum
