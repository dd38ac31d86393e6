#include "runtime/session_event.hpp"

#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace kestrum {
namespace {

using OfferState = SessionEventOffer::State;

// Hand-overs that find the queue full wait in line, are let in in their order as the
// receiver takes events out (their bells rung then), and a plain post never overtakes
// them; a withdrawn offer drops its event; the receiver going refuses the rest.
TEST(SessionEventOffer, WaitsInLineAndIsAdmittedOrRefusedInOrder) {
  boost::asio::io_context io;
  auto channel = SessionEventChannel::create(io.get_executor(), 1);
  ASSERT_TRUE(channel.sender.try_post(SessionEvent(SessionEventKind{1}, {})));

  std::vector<std::shared_ptr<WakeBell>> bells;
  for (int i = 0; i < 4; ++i) {
    bells.push_back(std::make_shared<WakeBell>(io.get_executor()));
  }
  SessionEventOffer second;
  SessionEventOffer third;
  SessionEventOffer withdrawn;
  SessionEventOffer refused;
  second.start(channel.sender, SessionEvent(SessionEventKind{2}, {}), bells[0]);
  withdrawn.start(channel.sender, SessionEvent(SessionEventKind{99}, {}), bells[1]);
  third.start(channel.sender, SessionEvent(SessionEventKind{3}, {}), bells[2]);
  refused.start(channel.sender, SessionEvent(SessionEventKind{4}, {}), bells[3]);
  EXPECT_EQ(second.state(), OfferState::Waiting);
  withdrawn.withdraw();
  EXPECT_EQ(withdrawn.state(), OfferState::Idle);

  std::optional<SessionEvent> taken = channel.receiver.try_take();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->variant(), 1);
  EXPECT_EQ(second.state(), OfferState::Queued);
  EXPECT_TRUE(bells[0]->take_pending());
  EXPECT_EQ(third.state(), OfferState::Waiting);
  EXPECT_FALSE(bells[2]->take_pending());
  // The admitted hand-over filled the queue again: a post is refused.
  EXPECT_FALSE(channel.sender.try_post(SessionEvent(SessionEventKind{50}, {})));

  taken = channel.receiver.try_take();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->variant(), 2);
  EXPECT_EQ(third.state(), OfferState::Queued);
  EXPECT_TRUE(bells[2]->take_pending());
  EXPECT_EQ(refused.state(), OfferState::Waiting);

  { SessionEventReceiver gone = std::move(channel.receiver); }
  EXPECT_EQ(refused.state(), OfferState::Refused);
  EXPECT_TRUE(bells[3]->take_pending());
  EXPECT_FALSE(bells[1]->take_pending()); // the withdrawn offer is no longer in line

  SessionEventOffer late;
  late.start(channel.sender, SessionEvent(SessionEventKind{5}, {}), bells[1]);
  EXPECT_EQ(late.state(), OfferState::Refused);
}

// An offer that goes out of scope while it waits leaves the line intact.
TEST(SessionEventOffer, AnOfferDestroyedWhileWaitingLeavesTheLine) {
  boost::asio::io_context io;
  auto channel = SessionEventChannel::create(io.get_executor(), 1);
  ASSERT_TRUE(channel.sender.try_post(SessionEvent(SessionEventKind{1}, {})));
  auto bell = std::make_shared<WakeBell>(io.get_executor());
  SessionEventOffer kept;
  {
    SessionEventOffer dropped;
    dropped.start(channel.sender, SessionEvent(SessionEventKind{2}, {}), bell);
    kept.start(channel.sender, SessionEvent(SessionEventKind{3}, {}), bell);
  }
  ASSERT_TRUE(channel.receiver.try_take());
  EXPECT_EQ(kept.state(), OfferState::Queued);
  std::optional<SessionEvent> next = channel.receiver.try_take();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->variant(), 3);
  EXPECT_FALSE(channel.receiver.try_take());
}

} // namespace
} // namespace kestrum
