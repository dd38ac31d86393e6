/*
 * Tests a memo that keeps one text per nick for an hour, found again whatever the nick's case.
 * Times are plain seconds passed in by the caller, so the tests choose the clock and never wait.
 */
#include "channels/timed_nick_memo.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

TEST(TimedNickMemoTest, RecallsWithinTheHourByUnicodeCaseFoldedNick) {
  struct Case {
    std::string remembered_as;
    std::string recalled_as;
    std::uint64_t age;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"Alice", "alice", 0, "Secret"},
      {"ÉMILE", "émile", 10, "Secret"},
      {"Alice", "ALICE", 3600, "Secret"}, // exactly one hour old stays
      {"Alice", "alice", 3601, std::nullopt},
      {"Alice", "Alicia", 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.recalled_as + " after " + std::to_string(c.age));
    TimedNickMemo memo;
    // A fresh memo per case, always filled at 1000, so the case's age alone decides: 4600 is still
    // recalled, 4601 is not.
    memo.remember(c.remembered_as, "Secret", 1000);
    EXPECT_EQ(memo.recall(c.recalled_as, 1000 + c.age), c.expected);
  }
}

TEST(TimedNickMemoTest, ALaterInvitationReplacesAndForgettingDrops) {
  TimedNickMemo memo;
  memo.remember("Bob", "First", 100);
  memo.remember("bob", "Second", 200);
  EXPECT_EQ(memo.recall("BOB", 300), "Second");
  // The replacement restarted the hour.
  EXPECT_EQ(memo.recall("bob", 200 + 3600), "Second");
  EXPECT_TRUE(memo.forget("Bob", 300));
  EXPECT_FALSE(memo.forget("Bob", 300));
  EXPECT_EQ(memo.recall("bob", 300), std::nullopt);
}

TEST(TimedNickMemoTest, ExpiredEntriesAreDroppedByAnyOperation) {
  TimedNickMemo memo;
  memo.remember("Carol", "Old", 0);
  memo.remember("Dave", "New", 5000); // drops Carol's hour-old entry on the way
  EXPECT_FALSE(memo.forget("Carol", 5000));
  // A clock that went back does not expire anything.
  EXPECT_EQ(memo.recall("Dave", 10), "New");
}

} // namespace
} // namespace kestrum
