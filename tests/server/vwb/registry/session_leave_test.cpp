// What the registry forgets of a session that leaves, what linked servers are told, and
// what reaches a session's outbox from outside its replies.

#include "vwb/registry/session_leave.hpp"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "server/support/captured_lines.hpp"
#include "server/vwb/backup_keys.hpp"
#include "server/vwb/directory_sources.hpp"
#include "server/vwb/recording_link_outbox.hpp"
#include "vwb/registry/link_notices.hpp"
#include "vwb/registry/session_delivery.hpp"

namespace kestrum::testing::vwb_session_leave_test {
namespace {

// Placements, relays and session records are written straight into state_, then evicted, released
// or left, and the tests check what remains and what linked servers hear. That news takes two
// routes: a relay's sender gets its "gone" frame at once, while withdrawn placements wait in a
// queue until flush_link_outbox sends their "drop" frames. The last test is separate from the
// fixture and covers the byte budget and the queue limit of a session's outbox.
VwbPendingPlacement placement(SessionHandle placer, std::int64_t created_at, std::uint8_t state,
                              std::uint32_t holder_kind, std::int32_t link = 0) {
  VwbPendingPlacement pending;
  pending.placer = placer;
  pending.created_at = created_at;
  pending.state = state;
  pending.holder.kind = static_cast<VwbHolderKind>(holder_kind);
  pending.holder.link = link;
  return pending;
}

class VwbSessionLeaveTest : public ::testing::Test {
protected:
  VwbSessionLeaveTest() {
    call_.now = 10'000;
    call_.link_outbox = outbox_;
  }
  std::vector<std::string> flushed() {
    flush_link_outbox(state_, call_);
    // Taking the list empties it, so each call returns what was sent since the last one. Frames
    // sent directly before the flush would be included too.
    return std::exchange(outbox_->sent, {});
  }

  std::shared_ptr<RecordingLinkOutbox> outbox_ = std::make_shared<RecordingLinkOutbox>();
  VwbRegistryContext call_;
  VwbRegistryTables state_;
};

TEST_F(VwbSessionLeaveTest, PlacementsLiveUntil1800SecondsAndAcceptedLinkedOnesAreWithdrawn) {
  const std::int64_t t = 5000;
  const SessionHandle other = session_of(9);
  state_.placements[key16_of(1)] = placement(other, t, 1, 1, 7);     // accepted, linked
  state_.placements[key16_of(2)] = placement(other, t, 0, 1, 7);     // offered, linked
  state_.placements[key16_of(3)] = placement(other, t, 1, 0);        // accepted, local
  state_.placements[key16_of(4)] = placement(other, t + 1, 1, 1, 8); // one second younger
  // The third value tells whether the relay has been relayed; only the first of these two can
  // expire.
  state_.relays[key16_of(5)] = VwbPendingRelay{7, other, true, t};
  state_.relays[key16_of(6)] = VwbPendingRelay{7, other, false, t};

  // At an age of 1799 seconds everything is still kept, and nothing is queued for the links.
  evict_stale_entries(state_, t + 1799);
  EXPECT_EQ(state_.placements.size(), 4U);
  EXPECT_EQ(state_.relays.size(), 2U);
  EXPECT_TRUE(flushed().empty());

  // Keys 1 to 3 are now exactly 1800 seconds old and go; key 4 is at 1799 and stays.
  evict_stale_entries(state_, t + 1800);
  EXPECT_EQ(state_.placements.size(), 1U);
  EXPECT_TRUE(state_.placements.contains(key16_of(4)));
  EXPECT_EQ(state_.relays.size(), 1U) << "a relay not yet relayed stays";
  // Three placements went but one frame is sent: the offered one was never accepted, and the local
  // one has no link to tell.
  EXPECT_EQ(flushed(), (std::vector<std::string>{"7 8046 01010101010101010101010101010101 drop"}));
  EXPECT_TRUE(flushed().empty()) << "the queue is drained";

  // The offer time saturates instead of wrapping.
  state_.placements[key16_of(7)] = placement(other, INT64_MAX - 10, 0, 0);
  // The placement is 9 seconds old. Adding 1800 to its time would overflow, and a wrapped,
  // negative limit would make it look long expired.
  evict_stale_entries(state_, INT64_MAX - 1);
  EXPECT_TRUE(state_.placements.contains(key16_of(7)));
}

TEST_F(VwbSessionLeaveTest, ReleaseDropsTheSessionsPlacementsAndTellsRelaySenders) {
  const SessionHandle leaving = session_of(1);
  const SessionHandle other = session_of(2);
  state_.placements[key16_of(1)] = placement(leaving, call_.now, 1, 1, 3); // placed by it
  state_.placements[key16_of(2)] = placement(other, call_.now, 1, 0);      // held by it
  // The helper leaves the holder's session unset, so it is filled in here to make the leaving
  // session the holder.
  state_.placements[key16_of(2)].holder.session = leaving;
  // Uses the same link as the first placement, which shows that the session decides what is
  // dropped, not the link.
  state_.placements[key16_of(3)] = placement(other, call_.now, 1, 1, 3); // none of its
  state_.relays[key16_of(4)] = VwbPendingRelay{5, leaving, true, call_.now};
  state_.relays[key16_of(5)] = VwbPendingRelay{5, other, true, call_.now};

  release_vwb_session(state_, call_, leaving);
  EXPECT_EQ(outbox_->sent,
            (std::vector<std::string>{"5 8047 04040404040404040404040404040404 gone"}))
      << "gone notices go at once";
  // Clears the "gone" frame so that flushed() below shows only what came from the queue.
  outbox_->sent.clear();
  EXPECT_EQ(state_.placements.size(), 1U);
  EXPECT_TRUE(state_.placements.contains(key16_of(3)));
  EXPECT_EQ(state_.relays.size(), 1U);
  // Both placements of the leaving session went, but the one it held was local, so only the one on
  // link 3 needs a "drop".
  EXPECT_EQ(flushed(), (std::vector<std::string>{"3 8046 01010101010101010101010101010101 drop"}));
}

TEST_F(VwbSessionLeaveTest, LeavingForgetsTheRecordOnceAndTheOwnerWithItsLastSession) {
  const SessionHandle first = session_of(1);
  const SessionHandle second = session_of(2);
  VwbSessionRecord record;
  record.username = "alice";
  record.owner = 4;
  record.device = key16_of(0xc1);
  record.offered = 100;
  record.catalog_refusals = 2;
  // The record is copied into the table, so the same variable can be changed and used again for
  // the second device of the same owner.
  state_.table.records[first] = record;
  record.device = key16_of(0xc2);
  record.catalog_refusals = 0;
  state_.table.records[second] = record;
  state_.table.device_index[{4, key16_of(0xc1)}] = first;
  state_.table.device_index[{4, key16_of(0xc2)}] = second;
  // Owner 4 is entered once for two sessions, so it may be removed only when the last of them
  // leaves.
  state_.table.online_owners.insert(4);
  state_.table.holder_presence = {{4, key16_of(0xc1)}, {4, key16_of(0xc2)}};

  {
    testing::CapturedLines captured;
    leave_session(state_, call_, first, true);
    // The two refused uploads are reported in one line when the session leaves.
    EXPECT_EQ(captured.lines,
              (std::vector<std::string>{"KESTRUM_VWB_BACKUP_CATALOG_TOO_LARGE_TOTAL user=alice "
                                        "ip=0.0.0.0 refused=2\n"}));
    // The record is already gone, so the second call must neither log the count again nor touch
    // the other device's entries.
    leave_session(state_, call_, first, true);
    EXPECT_EQ(captured.lines.size(), 1U) << "leaving twice changes nothing";
  }
  EXPECT_EQ(state_.table.device_index.size(), 1U);
  EXPECT_EQ(state_.table.holder_presence, (std::set<VwbDeviceKey>{{4, key16_of(0xc2)}}));
  // The second session still serves owner 4, so the owner stays online.
  EXPECT_TRUE(state_.table.online_owners.contains(4));

  testing::CapturedLines captured;
  leave_session(state_, call_, second, true);
  EXPECT_TRUE(captured.lines.empty()) << "no refused upload, no line";
  EXPECT_TRUE(state_.table.records.empty());
  EXPECT_TRUE(state_.table.device_index.empty());
  EXPECT_TRUE(state_.table.holder_presence.empty());
  EXPECT_FALSE(state_.table.online_owners.contains(4));
}

TEST(VwbSessionDelivery, MessagesAreChargedWithTheOutboxEstimateAndNeverWait) {
  boost::asio::io_context io;
  const protocol::Frame frame{9331, protocol::SharedBytes::freeze(std::string(1000, 'x'))};
  const std::vector<protocol::Frame> one{frame};

  EXPECT_TRUE(send_frames_to_session(std::nullopt, one)) << "no outlet: nothing to refuse";

  auto [sender, receiver] = make_session_outbox(io.get_executor(), 500);
  ASSERT_TRUE(send_frames_to_session(sender, one)) << "an empty budget takes any one message";
  // The 1000-byte payload encodes to 1,004 bytes, and 64 + 1,004 + 32 gives 1,100. That is over
  // the budget of 500 and is accepted only because nothing was queued.
  EXPECT_EQ(sender.budget()->used(), 1100U) << "64 + 1,004 encoded bytes + 32";
  EXPECT_FALSE(send_frames_to_session(sender, one));
  // The refused message leaves no charge behind.
  EXPECT_EQ(sender.budget()->used(), 1100U);
  // Taking the message out gives its charge back, so the outbox can accept again.
  ASSERT_TRUE(receiver.try_recv());
  EXPECT_EQ(sender.budget()->used(), 0U);

  // A queue of one slot under a large budget: the second message finds the queue full,
  // and its charge is given back.
  BudgetedSender small(std::make_shared<OutboxQueue>(io.get_executor(), 1),
                       std::make_shared<SessionOutboxBudget>(1'000'000));
  const std::vector<protocol::Frame> tiny{
      protocol::Frame{9331, protocol::SharedBytes::copy_of("")}};
  ASSERT_TRUE(send_frames_to_session(small, tiny));
  // Remembers the charge of the queued message, to show that the refused one adds nothing.
  const std::uint64_t used = small.budget()->used();
  VwbSessionRecord record;
  record.outlet = small;
  EXPECT_FALSE(send_frame_to_entry(tiny[0], record));
  EXPECT_EQ(small.budget()->used(), used);

  const protocol::Frame oversized{9331, protocol::SharedBytes::freeze(std::string(70000, 'x'))};
  // The budget of 1,000,000 is well above the 70,000-byte payload, so the refusal below comes from
  // the encoding and not from the budget.
  auto [third, third_receiver] = make_session_outbox(io.get_executor(), 1'000'000);
  record.outlet = third;
  EXPECT_FALSE(send_frame_to_entry(oversized, record)) << "a frame that cannot be encoded";
  EXPECT_EQ(third.budget()->used(), 0U);
}

} // namespace
} // namespace kestrum::testing::vwb_session_leave_test
