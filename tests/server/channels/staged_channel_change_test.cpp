/*
 * Drives a staged change of live channel state through its two endings, commit and abandon. A
 * change is staged from the live state and the event publisher, filled with a whole new state and
 * a list of events, then moved into one of the two functions. The sink takes a snapshot of the
 * live state at each delivery, so the tests can tell what state was visible and that the lock was
 * free at that moment.
 */
#include "channels/staged_channel_change.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

struct StagedTestState {
  std::vector<std::string> channels;
  std::string topic;
  friend bool operator==(const StagedTestState&, const StagedTestState&) = default;
};

struct StagedTestEvent {
  std::string kind;
  std::string channel;
  std::string user;
  friend bool operator==(const StagedTestEvent&, const StagedTestEvent&) = default;
};

// Records each event with whether the live state's lock was free at delivery.
struct StagedTestSink {
  LiveChannelState<StagedTestState>* live = nullptr;
  std::vector<StagedTestEvent> delivered;
  std::vector<StagedTestState> seen;
  void deliver(const StagedTestEvent& event) {
    delivered.push_back(event);
    seen.push_back(live->snapshot()); // would deadlock if the lock were still held
  }
};

using Change = StagedChannelChange<StagedTestState, StagedTestEvent, StagedTestSink>;

class StagedChannelChangeTest : public ::testing::Test {
protected:
  LiveChannelState<StagedTestState> live{StagedTestState{{"#old"}, "before"}};
  std::shared_ptr<StagedTestSink> sink = std::make_shared<StagedTestSink>();
  std::shared_ptr<ChannelEventSinkRef<StagedTestSink>> publisher =
      std::make_shared<ChannelEventSinkRef<StagedTestSink>>();
  void SetUp() override {
    sink->live = &live;
    publisher->set(sink);
  }
};

TEST_F(StagedChannelChangeTest, CommitInstallsThenPublishesOutsideTheLock) {
  // The change holds the live state's lock from here until it is committed or abandoned, so the
  // old state is read through change.current(); live.snapshot() on this thread would block.
  Change change = Change::stage(live, publisher);
  EXPECT_EQ(change.current().topic, "before");
  // The new state replaces the old one whole and is not merged, so "#old" has to be listed again
  // to survive.
  change.new_state = StagedTestState{{"#old", "#new"}, "after"};
  change.events = {{"join", "#new", "alice"}, {"topic", "#new", "after"}};
  commit_channel_state_change(std::move(change));
  const StagedTestState after{{"#old", "#new"}, "after"};
  EXPECT_EQ(live.snapshot(), after);
  EXPECT_EQ(sink->delivered,
            (std::vector<StagedTestEvent>{{"join", "#new", "alice"}, {"topic", "#new", "after"}}));
  // One snapshot per event, and both show the new state: it was installed before the first
  // delivery, not between the two.
  EXPECT_EQ(sink->seen, (std::vector<StagedTestState>{after, after}));
}

TEST_F(StagedChannelChangeTest, CommitWithoutEventsOrSink) {
  Change empty = Change::stage(live, publisher);
  empty.new_state = StagedTestState{{}, "cleared"};
  commit_channel_state_change(std::move(empty));
  EXPECT_EQ(live.snapshot().topic, "cleared");
  EXPECT_TRUE(sink->delivered.empty());

  sink.reset(); // the sink is gone: the state still changes, the events are dropped
  Change orphan = Change::stage(live, publisher);
  orphan.new_state = StagedTestState{{}, "orphan"};
  orphan.events = {{"part", "#old", "bob"}};
  commit_channel_state_change(std::move(orphan));
  EXPECT_EQ(live.snapshot().topic, "orphan");
}

TEST_F(StagedChannelChangeTest, AbandonKeepsTheStateAndFreesTheLock) {
  Change change = Change::stage(live, publisher);
  change.new_state = StagedTestState{{}, "never"};
  change.events = {{"join", "#x", "carol"}};
  abandon_channel_state_change(std::move(change));
  // Taking the snapshot needs the lock as well, so this line also depends on the abandon having
  // released it.
  EXPECT_EQ(live.snapshot(), (StagedTestState{{"#old"}, "before"}));
  EXPECT_TRUE(sink->delivered.empty());
  Change next = Change::stage(live, publisher); // the lock is free at once
  EXPECT_EQ(next.current().topic, "before");
  abandon_channel_state_change(std::move(next));
}

} // namespace
} // namespace kestrum
