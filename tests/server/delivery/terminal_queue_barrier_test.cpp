/*
 * Checks that await_terminal_queue_drain queues a completion request behind what a terminal's
 * outbox already holds and finishes only once that request is answered or dropped. The tests play
 * the driver by taking messages from the receiver by hand, and step the io context themselves, so
 * each intermediate state can be observed. An empty result means the barrier is still waiting.
 */
#include "delivery/terminal_queue_barrier.hpp"

#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <gtest/gtest.h>

#include "server/delivery/delivery_fixture.hpp"

namespace kestrum::terminal_queue_barrier_test {

class TerminalQueueBarrierTest : public ::testing::Test, public DeliveryHarness {
protected:
  // Starts the barrier for `handle` and runs it as far as it goes.
  void start(const SessionHandle& handle) {
    boost::asio::co_spawn(io, await_terminal_queue_drain(registry, handle),
                          [this](std::exception_ptr, bool answer) { result = answer; });
    io.poll();
  }
  void settle() {
    // An io context that ran out of work counts as stopped, and poll() then runs nothing until
    // restart() is called.
    io.restart();
    io.poll();
  }

  std::optional<bool> result;
};

TEST_F(TerminalQueueBarrierTest, TheAnswerComesOnlyAfterWhatWasQueuedBefore) {
  TestTerminal bob = connect(TestLogin{"bob"});
  OutboxMessage earlier;
  earlier.frames.push_back(protocol::SharedBytes::copy_of(testing::frame_bytes(404, "first")));
  ASSERT_EQ(try_send_within_byte_budget(bob.sender, std::move(earlier)).status, OutboxSendStatus::Sent);
  start(bob.handle);
  EXPECT_FALSE(result.has_value());

  // The driver takes the earlier message, then the request, and answers it.
  std::optional<OutboxMessage> first = bob.receiver->try_recv();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->kind, OutboxMessage::Kind::Frames);
  std::optional<OutboxMessage> request = bob.receiver->try_recv();
  ASSERT_TRUE(request.has_value());
  ASSERT_EQ(request->kind, OutboxMessage::Kind::CompletionSignal);
  EXPECT_TRUE(request->frames.empty());
  settle();
  // Taking the request out of the queue is not an answer; the barrier waits until its signal is
  // sent.
  EXPECT_FALSE(result.has_value());
  (void)request->signal->send(true);
  settle();
  EXPECT_EQ(result, true);
}

TEST_F(TerminalQueueBarrierTest, ADriverThatEndsFirstOrAStaleHandleAnswersFalse) {
  TestTerminal bob = connect(TestLogin{"bob"});
  start(bob.handle);
  {
    // The driver ends with the request still queued: the request goes unanswered.
    std::optional<OutboxMessage> request = bob.receiver->try_recv();
    // The request is destroyed at the end of this block with its signal unsent, which is what
    // wakes the barrier with false.
    ASSERT_TRUE(request.has_value());
  }
  settle();
  EXPECT_EQ(result, false);

  result.reset();
  SessionHandle stale = bob.handle;
  // Same terminal, but a generation that no longer matches the registered one.
  stale.generation += 1;
  start(stale);
  // The context may have stopped after the first barrier ended, in which case the poll in start()
  // ran nothing and the work is done here.
  settle();
  EXPECT_EQ(result, false);
  EXPECT_FALSE(bob.receiver->try_recv().has_value()) << "nothing queued for a stale handle";
}

} // namespace kestrum::terminal_queue_barrier_test
