#pragma once

// The audit trail that backups and restores of the main database leave in the database
// itself, and the checks the restore steps run on a main database just put in place.
//
// Each function blocks (it opens its own connection); asynchronous callers run it on
// the blocking-work pool. The audit row is written on its own connection, outside any
// transaction of the backup or restore, and its failure is reported to the caller,
// which decides whether its reply shows it.

#include <expected>
#include <string>
#include <string_view>

#include "backup/main_backup_error.hpp"
#include "persistence/activity/audit_events.hpp"
#include "persistence/database/database.hpp"

namespace kestrum {

// One `audit_events` row about "main.sqlite" with details "{}", in autocommit mode.
// Persistence when no connection can be opened, Sqlite when the insert fails.
[[nodiscard]] std::expected<void, MainBackupError>
record_database_audit_event(const Database& database, std::string_view actor, AuditAction action,
                            AuditOutcome outcome);

// The check after a staged restore replaced the main database at start-up: the schema
// probe (probe_main_schema), then the audit row of actor "system", action
// "database.restore.applied" and outcome "success". A failure ends the check with the
// display text of its error; a failed probe writes no row.
[[nodiscard]] std::expected<void, std::string> verify_restored_main_database(Database database);

// The schema probe alone, for the restore's replacement step; a failure is the display
// text of the store error. Writes nothing.
[[nodiscard]] std::expected<void, std::string> check_main_database_schema(Database database);

} // namespace kestrum
