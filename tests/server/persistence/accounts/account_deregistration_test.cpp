/*
 * Checks that deregistering an account marks it absent and deleted, drops its recovery address,
 * pending reissue and online rate, and keeps its other rows. The fixture fills two accounts alike;
 * the tests call deregister_account or is_friend_account and read the outcome back with plain SQL,
 * mostly as one summary string from state(). Further tests cover the version given to a deletion,
 * rollback after a failed delete, and the friend check.
 */
#include "persistence/accounts/account_deregistration.hpp"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "server/persistence/account_fixture.hpp"

namespace kestrum::testing {
namespace {

using AccountErrorKind = AccountStoreError::Kind;

// Account 1 ("alice") with every row a deregistration deletes or keeps.
class DeregistrationTest : public ::testing::Test {
protected:
  DeregistrationTest() {
    db_.add_account(1, "alice");
    db_.add_account(2, "bob");
    // Both accounts get the same rows, so a delete that is not limited to one account shows up in
    // state(2).
    for (const unsigned char n : {1, 2}) {
      const std::string id = blob_literal(test_id(n));
      db_.exec("INSERT INTO friend_accounts (account_id) VALUES (" + id + ")");
      db_.exec("INSERT INTO account_recovery_emails (user_id, address, updated_at, updated_by) "
               "VALUES (" +
               id + ", 'a@example.org', 1, 'x')");
      db_.exec("INSERT INTO password_reissue_pending (user_id, temporary_hash, issued_at, "
               "expires_at, issued_by) VALUES (" +
               id + ", 'h', 1, 901, 'mail')");
      db_.exec("INSERT INTO user_online_rates (user_id, online_rate, rate_online, "
               "rate_updated_at) VALUES (" +
               id + ", 0.5, 1, 100)");
    }
  }

  std::int64_t number(const std::string& sql) { return query_int64(db_.connection(), sql).value(); }
  std::int64_t rows_of(const std::string& table, const std::string& column, unsigned char n) {
    return number("SELECT COUNT(*) FROM " + table + " WHERE " + column + " = " +
                  blob_literal(test_id(n)));
  }
  // present, deleted_at > 0, and the rows deregistration removes, of account `n`.
  std::string state(unsigned char n) {
    // -1 stands for a presence row that is missing or not unique, which keeps that case apart from
    // a row with present = 0.
    return std::to_string(
               rows_of("registration_presence", "user_id", n) == 1
                   ? number("SELECT present FROM registration_presence WHERE user_id = " +
                            blob_literal(test_id(n)))
                   : -1) +
           " deleted:" +
           std::to_string(
               number("SELECT deleted_at > 0 FROM users WHERE id = " + blob_literal(test_id(n)))) +
           " recovery:" + std::to_string(rows_of("account_recovery_emails", "user_id", n)) +
           " reissue:" + std::to_string(rows_of("password_reissue_pending", "user_id", n)) +
           " rate:" + std::to_string(rows_of("user_online_rates", "user_id", n));
  }

  // GoogleTest builds a new fixture object for each test; the absolute clock values below count on
  // a database no other test has touched.
  AccountDatabase db_;
};

TEST_F(DeregistrationTest, DeregisteringKeepsTheAccountRowsButNotItsRegistration) {
  const Database& database = db_.database();
  // Without this check, the false after deregistration could just as well come from a mark that
  // was never there.
  EXPECT_EQ(is_friend_account(database, account(1)), true);
  ASSERT_TRUE(deregister_account(database, account(1), "op"));

  EXPECT_EQ(state(1), "0 deleted:1 recovery:0 reissue:0 rate:0");
  EXPECT_EQ(query_optional_text(db_.connection(), "SELECT deleted_by FROM users WHERE username = "
                                                  "'alice'")
                .value(),
            "op");
  EXPECT_EQ(rows_of("users", "id", 1), 1);
  EXPECT_EQ(rows_of("user_link_sync", "user_id", 1), 1);
  EXPECT_EQ(rows_of("friend_accounts", "account_id", 1), 1);
  // The mark is still stored, as the line above shows, so the answer turns false because the
  // account is no longer present.
  EXPECT_EQ(is_friend_account(database, account(1)), false);
  EXPECT_EQ(state(2), "1 deleted:0 recovery:1 reissue:1 rate:1");
  EXPECT_EQ(database.auth_revision_clock()->value(), 2u);

  // A second time: AccountNotFound, and the clock still moves.
  const auto again = deregister_account(database, account(1), "other");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind, AccountErrorKind::AccountNotFound);
  // The refused call must not replace the name of the first actor.
  EXPECT_EQ(query_optional_text(db_.connection(), "SELECT deleted_by FROM users WHERE username = "
                                                  "'alice'")
                .value(),
            "op");
  EXPECT_EQ(database.auth_revision_clock()->value(), 4u);

  const auto unknown = deregister_account(database, account(9), "op");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().kind, AccountErrorKind::AccountNotFound);
}

// A deletion made here is dated now; one that came over a link just after the copy it
// removed, however late it arrived.
TEST_F(DeregistrationTest, ADeletionFromALinkIsDatedAfterTheCopyItRemoves) {
  // Equal starting versions and claims leave the DeletionVersion argument as the reason for the
  // different results.
  db_.exec("UPDATE user_link_sync SET changed_at = 1000, claimed_at = 990");
  ASSERT_TRUE(deregister_account(db_.database(), account(1), "op", DeletionVersion::Now));
  ASSERT_TRUE(
      deregister_account(db_.database(), account(2), "op", DeletionVersion::AfterRemovedCopy));
  const auto version = [&](unsigned char n) {
    return number("SELECT changed_at FROM user_link_sync WHERE user_id = " +
                  blob_literal(test_id(n)));
  };
  // A current Unix time in milliseconds passes this floor; one in seconds, or a version derived
  // from the old 1000, would not.
  EXPECT_GT(version(1), 1'700'000'000'000);
  // The removed copy had version 1000, so the deletion gets 1000 + 1 = 1001.
  EXPECT_EQ(version(2), 1001);
  EXPECT_EQ(number("SELECT SUM(claimed_at) FROM user_link_sync"), 0);
}

// A failing delete after the presence update rolls the whole deregistration back.
TEST_F(DeregistrationTest, AFailingStepChangesNothing) {
  for (const char* table :
       {"password_reissue_pending", "account_recovery_emails", "user_online_rates"}) {
    SCOPED_TRACE(table);
    // RAISE(ABORT) undoes only the failing statement in SQLite and leaves the transaction open.
    // The earlier presence update therefore disappears only if deregister_account rolls back
    // itself. The trigger fires per deleted row, so it needs the rows the fixture inserted.
    db_.exec(std::string("CREATE TRIGGER refuse BEFORE DELETE ON ") + table +
             " BEGIN SELECT RAISE(ABORT, 'refused'); END");
    const auto result = deregister_account(db_.database(), account(1), "op");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, AccountErrorKind::Storage);
    EXPECT_EQ(state(1), "1 deleted:0 recovery:1 reissue:1 rate:1");
    // Frees the name for the next round and leaves just one table refusing deletes at a time.
    db_.exec("DROP TRIGGER refuse");
  }
}

TEST_F(DeregistrationTest, FriendCheckNeedsAPresentFriend) {
  // Carol is present but has no friend mark, the reverse of account 2 below, which has the mark
  // but is not present.
  db_.add_account(3, "carol");
  db_.exec("UPDATE registration_presence SET present = 0 WHERE user_id = " +
           blob_literal(test_id(2)));
  EXPECT_EQ(is_friend_account(db_.database(), account(1)), true);
  EXPECT_EQ(is_friend_account(db_.database(), account(2)), false);
  EXPECT_EQ(is_friend_account(db_.database(), account(3)), false);
  EXPECT_EQ(is_friend_account(db_.database(), account(9)), false);
}

} // namespace
} // namespace kestrum::testing
