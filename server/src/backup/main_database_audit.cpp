#include "backup/main_database_audit.hpp"

#include <utility>

namespace kestrum {

std::expected<void, MainBackupError> record_database_audit_event(const Database& database,
                                                                 std::string_view actor,
                                                                 AuditAction action,
                                                                 AuditOutcome outcome) {
  auto connection = database.open_connection();
  if (!connection) {
    MainBackupError error;
    error.kind = MainBackupError::Kind::Persistence;
    error.persistence = std::move(connection.error());
    return std::unexpected(std::move(error));
  }
  auto inserted = execute(*connection,
                          "INSERT INTO audit_events (occurred_at, actor, action, target, outcome, "
                          "details_json) VALUES (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'), ?1, ?2, "
                          "'main.sqlite', ?3, '{}')",
                          actor, audit_action_name(action), audit_outcome_word(outcome));
  if (!inserted) {
    MainBackupError error;
    error.kind = MainBackupError::Kind::Sqlite;
    error.sqlite = std::move(inserted.error());
    return std::unexpected(std::move(error));
  }
  return {};
}

std::expected<void, std::string> verify_restored_main_database(Database database) {
  if (auto probed = probe_main_schema(database); !probed) {
    return std::unexpected(error_text(probed.error()));
  }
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
