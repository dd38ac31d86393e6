// The synchronization commit: pending topology entries of syncing links and the order
// in which a link sees them, its held frames and later frames.

#include "links/registry/link_registry.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/links/registry/link_registry_fixture.hpp"

namespace kestrum {
namespace {

using testing::link_frame;
using testing::LinkRegistryFixture;
using State = LinkSessionState;
using Strings = std::vector<std::string>;

const std::vector<std::string> kPeer{"peer"};

// Both steps run under one hold of the registry, so the link cannot change between them. A refused
// preparation gives false without reaching the merge.
bool prepare_and_merge(LinkRegistryFixture& fixture, std::vector<PendingTopologyItem> items) {
  auto guard = fixture.shared.lock();
  auto prepared = guard->prepare_pending_topology(kPeer, items);
  return prepared && guard->merge_pending_topology(std::move(*prepared));
}

// The token ties the request to the hold it was built under, so the same guard must be passed on
// to the commit. The topology is the registry's current one, so the request brings no topology
// change of its own.
SyncCommitRequest request_for(LinkRegistryGuard& guard, std::vector<SyncCommitEvent> events) {
  SyncCommitRequest request;
  request.guard_token = guard.token();
  request.server_name = "peer";
  request.events = std::move(events);
  request.topology = guard->topology();
  return request;
}

TEST(LinkSyncCommit, ALinkSeesPendingEntriesThenHeldFramesThenLaterFrames) {
  LinkRegistryFixture fixture(1);
  fixture.link("peer", 20, State::Handshaking);
  {
    auto guard = fixture.shared.lock();
    guard->send_or_hold("peer", 1, link_frame(404, "held during handshake"));
    // Starting the sync must not let go of the frame held during the handshake; it goes out only
    // after the commit, ahead of the one held next.
    ASSERT_TRUE(guard->begin_sync("peer", 1));
    guard->send_or_hold("peer", 1, link_frame(404, "held during sync"));
  }
  // Entry 1 twice: one entry, carrying the second frame. Entries 2 and 3 carry equal
  // frames, and two equal events dispatch both.
  ASSERT_TRUE(prepare_and_merge(fixture, {{1, 30, link_frame(8004, "first")}}));
  ASSERT_TRUE(prepare_and_merge(fixture, {{1, 31, link_frame(8004, "second")},
                                          {2, 32, link_frame(8027, "same")},
                                          {3, 32, link_frame(8027, "same")},
                                          {4, 33, link_frame(8004, "never named")}}));
  {
    auto guard = fixture.shared.lock();
    // Five items were merged under the ids 1, 1, 2, 3 and 4, which leaves four entries.
    ASSERT_EQ(guard->session("peer")->pending.size(), 4U);
    EXPECT_EQ(guard->session("peer")->pending[0].inner.payload.view(), "second");
    EXPECT_NE(guard->session("peer")->pending[0].queue, nullptr); // the first one's queue end
    EXPECT_TRUE(fixture.received("peer").empty()); // nothing leaves before the commit
    // The events set the order of dispatch, not the entry ids: 32, 31, 32. Each of the two equal
    // events uses up one of the equal entries 2 and 3. Entry 4 matches no event, so its frame does
    // not appear in the output below.
    auto request = request_for(guard, {{32, 8027, "same"}, {31, 8004, "second"}, {32, 8027, "same"}});
    ASSERT_TRUE(commit_synchronization(std::move(guard), std::move(request)).has_value());
  }
  {
    auto guard = fixture.shared.lock();
    // The first guard was moved into the commit, so this send takes a new one. The link is
    // synchronized by now, and the frame must still come after those held earlier.
    guard->send_or_hold("peer", 1, link_frame(404, "after"));
  }
  EXPECT_EQ(fixture.received("peer"),
            (Strings{"8003:8027 32 same", "8003:8004 31 second", "8003:8027 32 same",
                     "404:held during handshake", "404:held during sync", "404:after"}));
  EXPECT_EQ(fixture.state_of("peer"), State::Synchronized);
}

TEST(LinkSyncCommit, APreparationIsAllOrNothing) {
  // The second argument is the frame limit, set to 64 so that a payload of 100 bytes is too long
  // once wrapped.
  LinkRegistryFixture fixture(1, 64);
  fixture.link("peer", 20, State::Syncing);
  auto guard = fixture.shared.lock();
  // In the first list the 8004 item would pass alone, as the preparation further down shows; the
  // 8017 item beside it makes the whole list fail.
  const std::vector<std::vector<PendingTopologyItem>> refused = {
      {{1, 30, link_frame(8004, "a")}, {2, 30, link_frame(8017, "state")}},
      {{1, 30, link_frame(8004, std::string(100, 'x'))}}, // envelope over the limit
  };
  for (const auto& items : refused) {
    EXPECT_FALSE(guard->prepare_pending_topology(kPeer, items).has_value());
  }
  auto prepared = guard->prepare_pending_topology(kPeer, std::vector<PendingTopologyItem>{
                                                             {1, 30, link_frame(8004, "a")}});
  ASSERT_TRUE(prepared.has_value());
  // Prepared for another generation of the link: nothing is merged.
  PendingTopologyPreparation stale = *prepared;
  // Only the copy is altered, so the generation is the one difference from a preparation that was
  // accepted.
  stale.targets[0].generation = 2;
  EXPECT_FALSE(guard->merge_pending_topology(std::move(stale)));
  // Covers both paths: neither the refused preparations nor the stale merge may leave an entry
  // behind.
  EXPECT_TRUE(guard->session("peer")->pending.empty());
}

TEST(LinkSyncCommit, ACommitClosesTheSessionsItDisplaces) {
  LinkRegistryFixture fixture(1);
  fixture.link("peer", 20, State::Syncing);
  // The trailing 7 is the session's generation, which the request below deliberately misses by
  // naming 6.
  fixture.link("old", 30, State::Synchronized, LinkDialect::Kestrum, 7);
  auto guard = fixture.shared.lock();
  auto request = request_for(guard, {});
  request.displaced = {{"old", 6}}; // its generation moved on: closed all the same
  // No link here is called unknown, and naming it must not make the commit fail.
  request.released_reservations = {"peer", "unknown"};
  const auto generations = commit_synchronization(std::move(guard), std::move(request));
  ASSERT_TRUE(generations.has_value());
  // The commit reports the generation the request named, 6, and not the 7 the session had.
  EXPECT_EQ(*generations, std::vector<std::uint64_t>{6});
  EXPECT_EQ(fixture.state_of("old"), State::Closed);
  EXPECT_EQ(fixture.state_of("peer"), State::Synchronized);
}

TEST(LinkSyncCommit, ARequestPreparedUnderAnotherHoldChangesNothing) {
  LinkRegistryFixture fixture(1);
  fixture.link("peer", 20, State::Syncing);
  std::uint64_t earlier = 0;
  {
    // The inner scope ends this hold before the next lock is taken, so the saved token belongs to
    // a hold that is over.
    auto guard = fixture.shared.lock();
    earlier = guard.token();
  }
  auto guard = fixture.shared.lock();
  auto request = request_for(guard, {});
  // Everything else in the request is current, so the old token alone must cause the refusal, and
  // the peer stays in Syncing.
  request.guard_token = earlier;
  EXPECT_FALSE(commit_synchronization(std::move(guard), std::move(request)).has_value());
  EXPECT_EQ(fixture.state_of("peer"), State::Syncing);
}

} // namespace
} // namespace kestrum
