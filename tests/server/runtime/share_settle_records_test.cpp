/*
 * Drives scope-bound objects against two shared maps keyed by session handle, one of deadlines and
 * one of activity, and checks what the maps hold once those objects have ended. A mark updates
 * both maps for one session, while each guard erases a single entry from one map. The objects
 * share ownership of the maps with the fixture, so a test seeds entries, lets a block close, and
 * then reads the maps directly.
 */
#include "runtime/share_settle_records.hpp"

#include <chrono>
#include <memory>

#include <gtest/gtest.h>

#include "registry/session_lifecycle_sink.hpp"
#include "server/support/session_registry_fixture.hpp"

namespace kestrum {
namespace {

using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

class ShareSettleRecordsTest : public ::testing::Test, public RegistryHarness {
protected:
  std::shared_ptr<SettleDeadlineMap> deadlines = std::make_shared<SettleDeadlineMap>();
  std::shared_ptr<ShareActivityMap> activity = std::make_shared<ShareActivityMap>();

  ShareSettleMark mark(const SessionHandle& handle, seconds delay = seconds(10)) {
    return ShareSettleMark(handle, deadlines, activity, registry, delay);
  }
  // Uses find and returns a copy, so asking about a missing session gives nullopt and never
  // creates the entry, as operator[] would.
  std::optional<ShareActivity> activity_of(const SessionHandle& handle) {
    const auto it = activity->entries.find(handle);
    return it == activity->entries.end() ? std::nullopt : std::optional(it->second);
  }
};

TEST_F(ShareSettleRecordsTest, MarkRecordsActivityOnlyForALiveSession) {
  const SessionHandle alice = login({.name = "alice"});
  const SessionHandle bob = login({.name = "bob"});
  // Bob starts with an old stamp and alice with none, so one block covers both updating and
  // creating. A stamp left at 200 would fail the comparison with the current time below.
  activity->entries[bob] = ShareActivity{.last_seen = 200};
  const std::uint64_t before = lifecycle_unix_seconds();

  {
    auto a = mark(alice);
    auto b = mark(bob);
  }

  const auto created = activity_of(alice);
  ASSERT_TRUE(created.has_value());
  EXPECT_GE(created->last_seen, before);

  const auto updated = activity_of(bob);
  ASSERT_TRUE(updated.has_value());
  EXPECT_GE(updated->last_seen, before);

  // Disconnected while its message was handled: no entry.
  const SessionHandle carol = login({.name = "carol"});
  {
    auto pending = mark(carol);
    // The session starts closing after the mark is built but before it ends, so the mark has to
    // consult the registry at its end to leave no entry.
    SessionRegistryTestAccess::mark_closing(reg(), carol);
  }
  EXPECT_FALSE(activity_of(carol).has_value());
}

TEST_F(ShareSettleRecordsTest, MarkPushesOnlyAnExistingDeadline) {
  const SessionHandle alice = login({.name = "alice"});
  const SessionHandle bob = login({.name = "bob"});
  const Clock::time_point old = Clock::now() - seconds(100);
  deadlines->entries[alice] = old;

  const Clock::time_point before = Clock::now();
  {
    auto a = mark(alice, seconds(30));
    auto b = mark(bob, seconds(30));
  }

  ASSERT_EQ(deadlines->entries.size(), 1u) << "bob never had a deadline and gets none";
  // The time in before is read ahead of the marks, so a deadline set to now plus 30 seconds cannot
  // fall below this bound, while the seeded one, 100 seconds in the past, would.
  EXPECT_GE(deadlines->entries.at(alice), before + seconds(30));
}

TEST_F(ShareSettleRecordsTest, GuardsRemoveOnlyTheirOwnGeneration) {
  // Both handles carry the same session id and differ only in the second number, 2 against 1. A
  // guard that erased by id alone would also take the earlier entry.
  const SessionHandle current{test_session_id(1), 2};
  const SessionHandle earlier{test_session_id(1), 1};
  for (const SessionHandle& handle : {current, earlier}) {
    deadlines->entries[handle] = Clock::now();
    activity->entries[handle] = ShareActivity{};
  }
  {
    SettleDeadlineGuard deadline_guard(current, deadlines);
    ShareActivityGuard activity_guard(current, activity);
    SettleDeadlineGuard moved(std::move(deadline_guard)); // released once, by `moved`
  }
  EXPECT_EQ(deadlines->entries.count(current), 0u);
  EXPECT_EQ(activity->entries.count(current), 0u);
  EXPECT_EQ(deadlines->entries.count(earlier), 1u);
  EXPECT_EQ(activity->entries.count(earlier), 1u);
}

// A session keeps its activity record from its login to its close; a second login on the
// same connection takes the place of the first, whose entry ends then.
TEST_F(ShareSettleRecordsTest, AnActivityRecordEndsOnceWhenReleasedReplacedOrDropped) {
  const SessionHandle first{test_session_id(1), 1};
  const SessionHandle second{test_session_id(2), 1};
  activity->entries[first] = ShareActivity{};
  activity->entries[second] = ShareActivity{};
  ShareActivityGuard kept;
  kept = ShareActivityGuard(first, activity);
  EXPECT_EQ(activity->entries.size(), 2u);
  // Assigning over a guard that still holds a record must erase that record first, otherwise the
  // entry of the first handle would stay with no owner.
  kept = ShareActivityGuard(second, activity);
  EXPECT_EQ(activity->entries.count(first), 0u);
  EXPECT_EQ(activity->entries.count(second), 1u);
  kept.release();
  EXPECT_TRUE(activity->entries.empty());
  // With the entry put back, a second erase would be visible: the size would fall to 0. Neither
  // the repeated release nor the end of a guard moved from the released one may touch it.
  activity->entries[second] = ShareActivity{}; // a later entry under the same handle
  kept.release();
  { const ShareActivityGuard dropped = std::move(kept); }
  EXPECT_EQ(activity->entries.size(), 1u) << "a released record does nothing again";
}

} // namespace
} // namespace kestrum
