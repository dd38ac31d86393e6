/*
 * Prepares a candidate database beside the pending slot and renames it into the slot as the last
 * step that can fail. stage_restore copies, vets and migrates the candidate, hands it to
 * finalize_staged_database to fold its log into the single file, and takes a generation of the
 * current database. The order keeps an earlier pending restore untouched until all of that has
 * succeeded.
 */
#include "backup/restore_staging.hpp"

#include <utility>

#include "backup/backup_files.hpp"
#include "backup/main_database_audit.hpp"
#include "backup/main_restore.hpp"
#include "core/diagnostic_line.hpp"
#include "persistence/database/migration_runner.hpp"

namespace kestrum {

namespace fs = std::filesystem;

// The path is copied out first because the handle is replaced before the side files are removed.
std::expected<void, MainBackupError> finalize_staged_database(Database staged) {
  const fs::path path = staged.path();
  {
    auto connection = staged.open_connection();
    if (!connection) {
      return std::unexpected(backup_persistence_error(std::move(connection.error())));
    }
    auto statement = connection->prepare("PRAGMA wal_checkpoint(TRUNCATE)");
    if (!statement) {
      return std::unexpected(backup_sqlite_error(std::move(statement.error())));
    }
    if (auto row = statement->step_row(); !row) {
      return std::unexpected(backup_sqlite_error(std::move(row.error())));
    }
    auto busy = statement->read_int64(0);
    if (!busy) {
      return std::unexpected(backup_sqlite_error(std::move(busy.error())));
    }
    if (*busy != 0) {
      MainBackupError error;
      error.kind = MainBackupError::Kind::CheckpointBusy;
      return std::unexpected(std::move(error));
    }
  }
  staged = Database::without_migration(path); // drops the handle's idle connections
  // Safe to delete only after the checkpoint: until then the log may hold pages, such as those of
  // the migration, that the main file lacks.
  if (auto removed = remove_database_side_files_with_journal(path); !removed) {
    return removed;
  }
  if (auto inspected = inspect_backup_database(path, path.filename().string()); !inspected) {
    return std::unexpected(std::move(inspected.error()));
  }
  // Repeated so that nothing the inspection may have created stays beside the file.
  return remove_database_side_files_with_journal(path);
}

std::expected<bool, MainBackupError> stage_restore(const BackupRestoreState& state,
                                                   const fs::path& source, std::string_view actor) {
  std::error_code error;
  if (!fs::is_regular_file(source, error)) {
    return std::unexpected(backup_invalid());
  }
  const fs::path pending = state.state_directory / "pending-restore.sqlite";
  const fs::path staging = database_family_path(pending, ".tmp");
  if (auto created = create_private_directory(state.state_directory); !created) {
    return std::unexpected(backup_io_error(created.error()));
  }
  // A run that was cut short may have left a staging family; an old log must not be paired with
  // the new copy.
  if (auto cleared = remove_database_family(staging); !cleared) {
    return std::unexpected(std::move(cleared.error()));
  }
  // Removes the staging family on each early return below, until it is disarmed after the rename.
  FamilyRemovalGuard staging_guard(staging);
  if (auto copied = copy_private_file(source, staging); !copied) {
    return std::unexpected(backup_io_error(copied.error()));
  }
  // The candidate is vetted before anything migrates it: its ledger must match the
  // built-in list up to its own version.
  if (!verify_database_file_migrations(staging)) {
    return std::unexpected(backup_invalid());
  }
  // Opening also migrates the copy; a failure here is reported as Invalid, without the store's own
  // error.
  auto opened = Database::open(staging);
  if (!opened) {
    return std::unexpected(backup_invalid());
  }
  if (auto finalized = finalize_staged_database(std::move(*opened)); !finalized) {
    return std::unexpected(std::move(finalized.error()));
  }
  if (auto before = create_backup_generation(state, "pre-restore"); !before) {
    return std::unexpected(std::move(before.error()));
  }
  // The whole family goes, not just the file: an old "-wal" or "-shm" beside the new copy would
  // make replace_main_database refuse it.
  if (auto cleared = remove_database_family(pending); !cleared) {
    return std::unexpected(std::move(cleared.error()));
  }
  fs::rename(staging, pending, error);
  if (error) {
    return std::unexpected(backup_io_error(error));
  }
  staging_guard.disarm();

  // The restore is already staged at this point, so a failed row becomes a warning and not an
  // error. The row goes into the running main database, not the staged copy.
  if (auto recorded = record_database_audit_event(state.database, actor,
                                                  AuditAction::DatabaseRestoreStage,
                                                  AuditOutcome::Success);
      !recorded) {
    DiagnosticLine("KESTRUM_DATABASE_RESTORE_DEGRADED")
        .field("error_id", "restore-stage-audit-unavailable")
        .emit();
    return true;
  }
  // Reached only when the audit row was written; the result of this second record is ignored.
  if (state.operation_log) {
    (void)state.operation_log->record_audit(actor, AuditAction::DatabaseRestoreStage, "main.sqlite",
                                            AuditOutcome::Success, std::nullopt);
  }
  return false;
}

} // namespace kestrum
