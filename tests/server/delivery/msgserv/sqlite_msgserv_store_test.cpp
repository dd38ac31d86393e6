/*
 * Runs the message store against a real SQLite account database and checks what callers can rely
 * on from listing, marking, deleting, clearing and inserting. Two small helpers carry most tests:
 * one inserts with a fixed date, the other flattens a listing into short strings where a star
 * means unread. Where a test needs a state the store would not produce quickly, it writes rows or
 * triggers with raw SQL. The last tests follow the unread bound behind may_hold_unread, which
 * depends on count_unread having run first, and use an unopenable path to provoke failures.
 */
#include "delivery/msgserv/sqlite_msgserv_store.hpp"

#include <cstdint>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/persistence/account_fixture.hpp"

namespace kestrum {
namespace {

using testing::AccountDatabase;

// (sender, body, unread) of each listed message, in listing order.
std::vector<std::string> listed_messages(const SqliteMsgServStore& store,
                                         std::string_view recipient, bool unread_only) {
  auto messages = store.list_messages(recipient, unread_only);
  // This is EXPECT because the ASSERT macros need a function returning void. A failed listing is
  // recorded here and then reads as empty, so the caller's comparison still runs.
  EXPECT_TRUE(messages.has_value());
  std::vector<std::string> out;
  for (const MsgServMessage& message : messages.value_or(std::vector<MsgServMessage>{})) {
    out.push_back(message.sender + ":" + message.body + (message.unread ? "*" : ""));
  }
  return out;
}

std::int64_t insert_test_message(const SqliteMsgServStore& store, std::string_view recipient,
                                 std::string_view sender, std::string_view body,
                                 std::string_view time = "09:07:03") {
  // Every row gets the same date and, unless a test passes its own, the same time, so stamps
  // cannot tell two messages apart and order has to come from the insertion.
  auto written = store.insert_message(recipient, sender, "2024/03/05", time, body);
  EXPECT_TRUE(written.has_value());
  // An insert answers 1 when stored and 0 when the recipient is full, so a failure is mapped to -1
  // to stay distinct from both.
  return written.value_or(-1);
}

// A store over a fresh account database.
class SqliteMsgServStoreTest : public ::testing::Test {
protected:
  // Must stay declared before the store: members are initialised in declaration order, and the
  // store is built from this database.
  AccountDatabase db;
  const SqliteMsgServStore store{db.database()};
};

TEST_F(SqliteMsgServStoreTest, ListsNewestFirstAndUnreadOnlyAfterMarkingRead) {
  EXPECT_EQ(insert_test_message(store, "bob", "alice", "first"), 1);
  EXPECT_EQ(insert_test_message(store, "bob", "carol", "second"), 1);
  EXPECT_EQ(insert_test_message(store, "dave", "alice", "other"), 1);
  EXPECT_EQ(listed_messages(store, "bob", false),
            (std::vector<std::string>{"carol:second*", "alice:first*"}));
  // Recipients are exact texts: the callers pass the nick key.
  EXPECT_TRUE(listed_messages(store, "Bob", false).empty());

  auto messages = store.list_messages("bob", false);
  ASSERT_TRUE(messages.has_value());
  // The listing is newest first, so back() is alice's "first". The second id belongs to none of
  // the three rows, and the mark still has to succeed.
  const std::vector<std::int64_t> oldest{messages->back().id, 999999};
  ASSERT_TRUE(store.mark_read(oldest).has_value());
  EXPECT_EQ(listed_messages(store, "bob", true), std::vector<std::string>{"carol:second*"});
  EXPECT_EQ(listed_messages(store, "bob", false),
            (std::vector<std::string>{"carol:second*", "alice:first"}));
  // This listing was taken before the mark; it is used here only for the stamps, which the insert
  // passed in.
  EXPECT_EQ(messages->front().date, "2024/03/05");
  EXPECT_EQ(messages->front().time, "09:07:03");
}

TEST_F(SqliteMsgServStoreTest, DeletesTheOldestExactMatchOnePerCall) {
  // Four near twins: the first and third rows differ in nothing but their id, the second has
  // another sender and the fourth another time.
  insert_test_message(store, "bob", "alice", "same");
  insert_test_message(store, "bob", "carol", "same");
  insert_test_message(store, "bob", "alice", "same");
  insert_test_message(store, "bob", "alice", "same", "10:00:00");
  auto before = store.list_messages("bob", false);
  ASSERT_TRUE(before.has_value());
  const std::int64_t oldest_alice = before->back().id;

  EXPECT_EQ(store.delete_matching_message("bob", "2024/03/05", "09:07:03", "alice", "same"), true);
  auto after = store.list_messages("bob", false);
  ASSERT_TRUE(after.has_value());
  ASSERT_EQ(after->size(), 3u);
  // The count alone would not show which twin went, so the id of the oldest one must be gone while
  // the newer is still there.
  for (const MsgServMessage& message : *after) {
    EXPECT_NE(message.id, oldest_alice);
  }
  EXPECT_EQ(store.delete_matching_message("bob", "2024/03/05", "09:07:03", "alice", "same"), true);
  // The carol message and the one at another time are left; nothing else matches.
  EXPECT_EQ(store.delete_matching_message("bob", "2024/03/05", "09:07:03", "alice", "same"), false);
  EXPECT_EQ(store.delete_matching_message("bob", "2024/03/05", "09:07:03", "Alice", "same"), false);
  EXPECT_EQ(listed_messages(store, "bob", false),
            (std::vector<std::string>{"alice:same*", "carol:same*"}));
}

TEST_F(SqliteMsgServStoreTest, ClearAnswersTheCountAndAnEmptyClearSucceeds) {
  insert_test_message(store, "bob", "alice", "one");
  insert_test_message(store, "bob", "alice", "two");
  insert_test_message(store, "carol", "alice", "kept");
  // The answer is the number of rows removed. A clear that finds nothing answers 0, which is still
  // a value and not a failure.
  EXPECT_EQ(store.clear_messages("bob"), 2);
  EXPECT_EQ(store.clear_messages("bob"), 0);
  EXPECT_EQ(listed_messages(store, "carol", false), std::vector<std::string>{"alice:kept*"});
}

TEST_F(SqliteMsgServStoreTest, AFailedMarkLeavesEveryMessageUnread) {
  insert_test_message(store, "bob", "alice", "one");
  insert_test_message(store, "bob", "alice", "two");
  auto messages = store.list_messages("bob", false);
  ASSERT_TRUE(messages.has_value());
  // RAISE(ABORT) undoes only the statement that hit it and keeps earlier statements of an open
  // transaction. The star still expected on "one" therefore shows that mark_read undoes the whole
  // batch, not just the refused row.
  db.exec("CREATE TRIGGER refuse_mark BEFORE UPDATE ON msgserv_messages WHEN NEW.id = " +
          std::to_string(messages->front().id) + " BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // The older one is marked first, then the update of the newer one fails.
  const std::vector<std::int64_t> ids{messages->back().id, messages->front().id};
  EXPECT_FALSE(store.mark_read(ids).has_value());
  EXPECT_EQ(listed_messages(store, "bob", true),
            (std::vector<std::string>{"alice:two*", "alice:one*"}));
}

TEST(SqliteMsgServStore, AnEmptyMarkOpensNoConnection) {
  // The directory does not exist, so opening the database fails. The empty mark can succeed only
  // by returning before that point, and the mark of one id proves that the path really does fail.
  const SqliteMsgServStore store(
      Database::without_migration("/nonexistent-kestrum-directory/main.sqlite"));
  EXPECT_TRUE(store.mark_read({}).has_value());
  const std::vector<std::int64_t> one{1};
  EXPECT_FALSE(store.mark_read(one).has_value());
}

TEST_F(SqliteMsgServStoreTest, ARecipientHoldsAtMostTheBound) {
  // One statement fills bob to one below the bound: with a bound of 5, i would run from 1 to 4.
  // The next insert then takes the last place and the one after it is refused.
  db.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
          std::to_string(SqliteMsgServStore::kMaxMessagesPerRecipient - 1) +
          ") INSERT INTO msgserv_messages (recipient, unread, stamp_date, stamp_time, sender, "
          "body) SELECT 'bob', 1, 'd', 't', 'spam', 'x' FROM n");
  EXPECT_EQ(insert_test_message(store, "bob", "alice", "last one in"), 1);
  EXPECT_EQ(insert_test_message(store, "bob", "alice", "one too many"), 0);
  // The same refusal seen through store_message, which answers false where insert_message answers
  // 0. Its arguments run recipient, body, sender, unlike those of insert_message.
  EXPECT_EQ(store.store_message("bob", "again", "alice"), false);
  EXPECT_EQ(insert_test_message(store, "carol", "alice", "others still get theirs"), 1);
}

TEST_F(SqliteMsgServStoreTest, StoreMessageStampsTheLocalDateAndTime) {
  EXPECT_EQ(store.store_message("bob", "hello there", "alice"), true);
  auto messages = store.list_messages("bob", true);
  ASSERT_TRUE(messages.has_value());
  ASSERT_EQ(messages->size(), 1u);
  // The stamp comes from the clock, so only its shape can be checked: slashes in the date, colons
  // in the time, every number padded with zeros.
  EXPECT_TRUE(std::regex_match(messages->front().date, std::regex("\\d{4}/\\d{2}/\\d{2}")));
  EXPECT_TRUE(std::regex_match(messages->front().time, std::regex("\\d{2}:\\d{2}:\\d{2}")));
  EXPECT_EQ(messages->front().sender, "alice");
  EXPECT_EQ(messages->front().body, "hello there");
}

// The bound may stay above the unread rows but never falls below them: false only when
// none is there.
TEST(SqliteMsgServStore, HoldsNoUnreadOnlyWhenTheCountedBoundSaysNone) {
  AccountDatabase db;
  SqliteMsgServStore store(db.database());
  db.exec("INSERT INTO msgserv_messages (recipient, unread, stamp_date, stamp_time, sender, body) "
          "VALUES ('bob', 1, 'd', 't', 'alice', 'from before'), "
          "('bob', 0, 'd', 't', 'alice', 'read before')");
  // Until count_unread has run, the store cannot rule out rows written earlier, so it has to
  // answer true.
  EXPECT_TRUE(store.may_hold_unread()) << "not counted yet";
  ASSERT_TRUE(store.count_unread().has_value());
  EXPECT_TRUE(store.may_hold_unread()) << "one unread row from before the count";

  auto unread = store.list_messages("bob", true);
  ASSERT_TRUE(unread.has_value());
  ASSERT_EQ(unread->size(), 1u);
  const std::vector<std::int64_t> before{unread->front().id};
  ASSERT_TRUE(store.mark_read(before).has_value());
  EXPECT_FALSE(store.may_hold_unread());
  // Marking a read row again (two readers at once) lowers nothing: the next message counts.
  ASSERT_TRUE(store.mark_read(before).has_value());
  // Here the bound is 0. Had the repeated mark lowered it to -1, this insert would bring it back
  // only to 0, and the store would deny holding carol's unread message.
  EXPECT_EQ(insert_test_message(store, "carol", "alice", "new"), 1);
  EXPECT_TRUE(store.may_hold_unread());

  auto messages = store.list_messages("carol", true);
  ASSERT_TRUE(messages.has_value());
  // This trigger refuses every update, whichever row it touches, so the mark of carol's message
  // has to fail.
  db.exec("CREATE TRIGGER refuse_mark BEFORE UPDATE ON msgserv_messages BEGIN SELECT "
          "RAISE(ABORT, 'refused'); END");
  const std::vector<std::int64_t> carol{messages->front().id};
  EXPECT_FALSE(store.mark_read(carol).has_value());
  EXPECT_TRUE(store.may_hold_unread()) << "a failed mark leaves the message unread";
  // Without the trigger the same mark goes through, which shows that the failed attempt had left
  // the bound where a later success can bring it to none.
  db.exec("DROP TRIGGER refuse_mark");
  ASSERT_TRUE(store.mark_read(carol).has_value());
  EXPECT_FALSE(store.may_hold_unread());

  EXPECT_EQ(insert_test_message(store, "dave", "alice", "cleared"), 1);
  // The only unread row is deleted, yet the bound stays up. That costs a caller at most a needless
  // look, whereas a bound that is too low would hide a message.
  EXPECT_EQ(store.clear_messages("dave"), 1);
  EXPECT_TRUE(store.may_hold_unread()) << "a delete may leave the bound above the rows";
}

TEST(SqliteMsgServStore, ARefusedInsertLeavesTheBoundAsItWas) {
  AccountDatabase db;
  SqliteMsgServStore store(db.database());
  // These rows are all read and fill bob exactly to the bound, so the refusal below also shows
  // that read messages take up places just as unread ones do.
  db.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
          std::to_string(SqliteMsgServStore::kMaxMessagesPerRecipient) +
          ") INSERT INTO msgserv_messages (recipient, unread, stamp_date, stamp_time, sender, "
          "body) SELECT 'bob', 0, 'd', 't', 'spam', 'x' FROM n");
  ASSERT_TRUE(store.count_unread().has_value());
  EXPECT_FALSE(store.may_hold_unread()) << "only read rows";
  // A refused insert stores no row, so a bound left raised by it would make the store answer true
  // with nothing unread.
  EXPECT_EQ(insert_test_message(store, "bob", "alice", "one too many"), 0);
  EXPECT_FALSE(store.may_hold_unread());
}

TEST(SqliteMsgServStore, AFailedCountLeavesTheStoreAnsweringThatItMayHoldSome) {
  SqliteMsgServStore store(Database::without_migration("/nonexistent-kestrum-directory/main.sqlite"));
  EXPECT_FALSE(store.count_unread().has_value());
  EXPECT_TRUE(store.may_hold_unread());
  // The insert cannot open the database either. Neither failure may turn the answer to false,
  // since the rows were never counted.
  EXPECT_FALSE(store.insert_message("bob", "alice", "d", "t", "lost").has_value());
  EXPECT_TRUE(store.may_hold_unread());
}

} // namespace
} // namespace kestrum
