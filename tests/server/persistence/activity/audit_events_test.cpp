/*
 * Exercises how audit events are stored and how the admin read revisions move, together with the
 * fixed words for audit actions and outcomes. Writes under test go through db_, and the stored
 * rows are then read back with plain SQL over a connection from connect(). The revision test
 * changes users and ban_entries by SQL alone, so the counters have to follow from the table change
 * itself and not from a call made by the writer. Error checks look at the error kind first and
 * then, where it matters, at the SQLite error carried inside it.
 */
#include "persistence/activity/audit_events.hpp"

#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/persistence/main_database_fixture.hpp"

namespace kestrum {
namespace {

using AccountErrorKind = AccountStoreError::Kind;

using AuditEventsTest = testing::MainDatabaseTest;

TEST(AuditVocabulary, NamesAndWordsAreTheStoredOnes) {
  // The set drops duplicates, so its final size equals the action count only if no two actions
  // share a name. It keeps views, so the names must live in storage that outlasts each call.
  std::set<std::string_view> names;
  for (std::size_t i = 0; i < kAuditActionCount; ++i) {
    const std::string_view name = audit_action_name(static_cast<AuditAction>(i));
    EXPECT_FALSE(name.empty()) << i;
    names.insert(name);
  }
  EXPECT_EQ(names.size(), kAuditActionCount);
  // The numbers are part of the operation log's records: spot-check the order.
  EXPECT_EQ(audit_action_name(static_cast<AuditAction>(0)), "admin.access.update");
  // Adding an action in the middle of the enum shifts the later ones: a new entry at 5 would move
  // this name from 8 to 9 and fail here.
  EXPECT_EQ(audit_action_name(static_cast<AuditAction>(8)),
            "authentication.login.unregistered_rejected");
  EXPECT_EQ(audit_action_name(static_cast<AuditAction>(17)),
            "authentication.password.reissue.consumed");
  EXPECT_EQ(audit_action_name(static_cast<AuditAction>(23)), "admin.import.vantrel");
  EXPECT_EQ(audit_action_name(static_cast<AuditAction>(31)), "admin.link.disconnect");
  EXPECT_EQ(audit_outcome_word(AuditOutcome::Success), "success");
  EXPECT_EQ(audit_outcome_word(AuditOutcome::Applied), "applied");
  EXPECT_EQ(audit_outcome_word(AuditOutcome::Rejected), "rejected");
  EXPECT_EQ(audit_outcome_word(AuditOutcome::Failure), "failure");
}

TEST_F(AuditEventsTest, EventsAreStoredAsGivenWithAMillisecondTimestamp) {
  ASSERT_TRUE(insert_audit_event(*db_, "command-line", AuditAction::ServerRestart, "server-process",
                                 AuditOutcome::Success, "{}")
                  .has_value());
  ASSERT_TRUE(insert_audit_event(*db_, "vantrel-import", AuditAction::AdminImportVantrel, "vantrel",
                                 AuditOutcome::Failure, R"({"users":3,"note":"ü"})")
                  .has_value());
  auto connection = connect();
  auto statement = connection.prepare(
      "SELECT occurred_at, actor, action, target, outcome, details_json FROM audit_events "
      "ORDER BY id");
  ASSERT_TRUE(statement.has_value());
  std::vector<std::vector<std::string>> rows;
  // A failed step ends the loop just like the end of the rows, so the row count below is what
  // reveals it.
  while (statement->step().value_or(false)) {
    std::vector<std::string> row;
    for (int column = 0; column < 6; ++column) {
      row.push_back(statement->read_text(column).value_or("?"));
    }
    rows.push_back(std::move(row));
  }
  ASSERT_EQ(rows.size(), 2u); // also when both fall in the same millisecond
  const std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
  EXPECT_TRUE(std::regex_match(rows[0][0], stamp)) << rows[0][0];
  EXPECT_TRUE(std::regex_match(rows[1][0], stamp)) << rows[1][0];
  // The timestamp cannot be known in advance, so the row's own value is put into the expectation;
  // its form was checked just above.
  EXPECT_EQ(rows[0], (std::vector<std::string>{rows[0][0], "command-line", "server.restart",
                                               "server-process", "success", "{}"}));
  EXPECT_EQ(rows[1], (std::vector<std::string>{rows[1][0], "vantrel-import", "admin.import.vantrel",
                                               "vantrel", "failure", R"({"users":3,"note":"ü"})"}));
}

TEST_F(AuditEventsTest, DetailsThatAreNotAJsonObjectAreAStorageError) {
  // The empty text and "{" are not complete JSON, while "[]" and "3" are valid JSON of the wrong
  // type. Both sorts must be refused.
  for (const std::string_view details : {"", "[]", "{", "3"}) {
    const auto inserted = insert_audit_event(*db_, "a", AuditAction::ServerReboot, "host-os",
                                             AuditOutcome::Success, details);
    ASSERT_FALSE(inserted.has_value()) << details;
    EXPECT_EQ(inserted.error().kind, AccountErrorKind::Storage) << details;
  }
}

TEST_F(AuditEventsTest, RevisionsFollowUserAndBanChanges) {
  run("INSERT INTO users (id, username, username_key, username_key_version, password_hash, "
      "password_kind, level, enabled, created_at, updated_at, created_by) VALUES "
      "(x'00112233445566778899aabbccddeeff', 'alice', 'alice', 1, 'h', 'normal', 1, 1, 1, 1, "
      "'t')");
  // No column names are given, so this insert depends on the column order and count of
  // ban_entries.
  run("INSERT INTO ban_entries VALUES (x'0f', 'mallory', NULL, '2024-01-01T00:00:00.000Z', NULL, "
      "'r')");
  // The baseline is read after the inserts, since those may have moved the counters too. Only the
  // difference is compared.
  const auto before = load_admin_read_revisions(*db_);
  ASSERT_TRUE(before.has_value()) << error_debug(before.error());
  run("UPDATE users SET level = 2 WHERE username = 'alice'");
  run("DELETE FROM ban_entries");
  const auto after = load_admin_read_revisions(*db_);
  ASSERT_TRUE(after.has_value());
  // One changed user row and one deleted ban row raise their own scope by exactly one each.
  EXPECT_EQ(*after, (AdminReadRevisions{before->users + 1, before->bans + 1}));

  auto connection = connect();
  EXPECT_EQ(read_admin_read_revision(connection, "users"), after->users);
  EXPECT_EQ(read_admin_read_revision(connection, "bans"), after->bans);
  EXPECT_EQ(read_admin_read_revision(connection, "linked_servers"), 0);
  // A scope without a row is an error and not a revision of zero, which sets it apart from
  // "linked_servers" above.
  const auto unknown = read_admin_read_revision(connection, "channels");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().kind, AccountErrorKind::Storage);
  EXPECT_TRUE(is_no_rows(unknown.error().storage));
}

TEST_F(AuditEventsTest, AMissingOrNonIntegerRevisionIsAStorageError) {
  // Only the bans scope is damaged, yet the whole load fails: a caller never gets one good
  // revision beside a bad one.
  run("UPDATE admin_read_revisions SET revision = 'seven' WHERE scope = 'bans'");
  auto wrong_type = load_admin_read_revisions(*db_);
  ASSERT_FALSE(wrong_type.has_value());
  EXPECT_EQ(wrong_type.error().kind, AccountErrorKind::Storage);
  EXPECT_EQ(wrong_type.error().storage.kind, SqliteError::Kind::WrongColumnType);

  // The bans row still holds 'seven' here, so getting "no rows" also shows that the missing users
  // scope is the one reported when both are bad.
  run("DELETE FROM admin_read_revisions WHERE scope = 'users'");
  auto missing = load_admin_read_revisions(*db_);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, AccountErrorKind::Storage);
  EXPECT_TRUE(is_no_rows(missing.error().storage));
}

} // namespace
} // namespace kestrum
