/*
 * Probes the schema of a main database and appends audit rows to it. The two functions that return
 * a string error flatten typed errors to display text, the form a MainRestoreCheck reports; of
 * these, verify_restored_main_database also writes a row, through record_database_audit_event.
 */
#include "backup/main_database_audit.hpp"

#include <utility>

#include "backup/backup_files.hpp"

namespace kestrum {

std::expected<void, MainBackupError> record_database_audit_event(const Database& database,
                                                                 std::string_view actor,
                                                                 AuditAction action,
                                                                 AuditOutcome outcome) {
  // The connection lives for this call alone, so the row depends on no transaction a caller has
  // open elsewhere.
  auto connection = database.open_connection();
  if (!connection) {
    return std::unexpected(backup_persistence_error(std::move(connection.error())));
  }
  auto inserted = insert_audit_event(*connection, actor, action, "main.sqlite", outcome, "{}");
  if (!inserted) {
    return std::unexpected(backup_sqlite_error(std::move(inserted.error())));
  }
  return {};
}

std::expected<void, std::string> verify_restored_main_database(Database database) {
  if (auto probed = probe_main_schema(database); !probed) {
    return std::unexpected(error_text(probed.error()));
  }
  // The row goes into the restored database itself, so this also proves that the new file accepts
  // writes. Under apply_pending_restore a failure here undoes the replacement.
  if (auto recorded = record_database_audit_event(database, "system",
                                                  AuditAction::DatabaseRestoreApplied,
                                                  AuditOutcome::Success);
      !recorded) {
    return std::unexpected(std::string(error_text(recorded.error())));
  }
  return {};
}

std::expected<void, std::string> check_main_database_schema(Database database) {
  if (auto probed = probe_main_schema(database); !probed) {
    return std::unexpected(error_text(probed.error()));
  }
  return {};
}

} // namespace kestrum
