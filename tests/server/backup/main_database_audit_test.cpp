/*
 * Checks the audit rows written for backup and restore actions, and the checks a restored main
 * database has to pass. Rows are read back as joined text, so one comparison covers all the listed
 * columns. The failure tests separate a database that is refused for its journal mode from one
 * where the insert itself fails.
 */
#include "backup/main_database_audit.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/persistence/account_fixture.hpp"

namespace kestrum {
namespace {

// Returns the rows oldest first, with columns joined by `|`. The time differs on each run, so only
// its shape is tested: 24 characters with a T and a final Z, as in 2024-01-02T03:04:05.678Z, give
// a closing 1, anything else a 0.
std::vector<std::string> audit_rows(testing::AccountDatabase& db) {
  std::vector<std::string> rows;
  auto statement = db.connection().prepare(
      "SELECT actor || '|' || action || '|' || target || '|' || outcome || '|' || details_json "
      "|| '|' || (length(occurred_at) = 24 AND occurred_at LIKE '%T%Z') FROM audit_events "
      "ORDER BY rowid");
  EXPECT_TRUE(statement.has_value());
  // A failed step counts as the end of the rows, so an error here shows up as a row too few.
  while (statement->step().value_or(false)) {
    rows.push_back(statement->read_text(0).value());
  }
  return rows;
}

TEST(MainDatabaseAudit, AnAppliedRestoreWritesOneRow) {
  testing::AccountDatabase db;
  // Counted first, so the test does not depend on rows the fixture may already have written.
  const auto before = audit_rows(db).size();
  ASSERT_TRUE(verify_restored_main_database(db.database()).has_value());
  const auto rows = audit_rows(db);
  ASSERT_EQ(rows.size(), before + 1);
  EXPECT_EQ(rows.back(), "system|database.restore.applied|main.sqlite|success|{}|1");

  ASSERT_TRUE(record_database_audit_event(db.database(), "admin", AuditAction::DatabaseBackupManual,
                                          AuditOutcome::Success));
  EXPECT_EQ(audit_rows(db).back(), "admin|database.backup.manual|main.sqlite|success|{}|1");
  ASSERT_TRUE(check_main_database_schema(db.database()).has_value());
  EXPECT_EQ(audit_rows(db).size(), before + 2) << "the schema check writes nothing";
}

TEST(MainDatabaseAudit, ARestoreWithoutWalFailsWithoutARow) {
  // An in-memory database cannot use a write-ahead log; SQLite keeps its journal mode at memory,
  // which is the value in the expected text.
  const Database memory = Database::without_migration("file:restored?mode=memory");
  const std::string text = "database PRAGMA journal_mode mismatch: expected wal, actual memory";
  EXPECT_EQ(verify_restored_main_database(memory), std::unexpected(text));
  EXPECT_EQ(check_main_database_schema(memory), std::unexpected(text));

  const auto recorded = record_database_audit_event(memory, "system",
                                                    AuditAction::DatabaseRestoreApplied,
                                                    AuditOutcome::Success);
  // The same call reports Persistence here but Sqlite when the table is missing, so callers can
  // tell the two failures apart by kind.
  ASSERT_FALSE(recorded.has_value());
  EXPECT_EQ(recorded.error().kind, MainBackupError::Kind::Persistence);
  EXPECT_EQ(error_text(recorded.error()), "backup persistence failed");
}

TEST(MainDatabaseAudit, AFailedInsertIsSqlite) {
  testing::AccountDatabase db;
  db.exec("DROP TABLE audit_events");
  const auto recorded = record_database_audit_event(db.database(), "admin",
                                                    AuditAction::DatabaseRestoreStage,
                                                    AuditOutcome::Success);
  ASSERT_FALSE(recorded.has_value());
  EXPECT_EQ(recorded.error().kind, MainBackupError::Kind::Sqlite);
  EXPECT_EQ(error_text(recorded.error()), "backup sqlite failed");
}

} // namespace
} // namespace kestrum
