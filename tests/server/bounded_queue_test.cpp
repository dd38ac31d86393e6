/*
 * Drives a bounded queue and a wake bell on an io_context run by the test's own thread. The try
 * calls answer at once, while push, pop and wait suspend a coroutine, which moves on only when the
 * test runs the context. A test either runs a coroutine to its end or spawns it and uses poll to
 * look at it while it waits. A context that ran out of work stays stopped, so restart has to come
 * before the next run.
 */
#include "bounded_queue.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "server/async_test_support.hpp"
#include "wake_bell.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;

TEST(BoundedQueue, RefusesWhenFullAndDeliversInOrder) {
  asio::io_context io;
  BoundedQueue<std::string> queue(io.get_executor(), 2);
  EXPECT_TRUE(queue.try_push("a"));
  EXPECT_TRUE(queue.try_push("b"));
  EXPECT_FALSE(queue.try_push("c")) << "a full queue refuses instead of growing";
  auto got = testing::run_coro(io, [&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    out.push_back(*co_await queue.pop());
    out.push_back(*co_await queue.pop());
    co_return out;
  });
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
  // The two pops freed both places, so the queue accepts items again.
  EXPECT_TRUE(queue.try_push("d"));
  EXPECT_EQ(queue.try_pop(), "d");
  EXPECT_EQ(queue.try_pop(), std::nullopt);
}

TEST(BoundedQueue, CloseWakesAWaitingConsumerAndRefusesProducers) {
  asio::io_context io;
  BoundedQueue<int> queue(io.get_executor(), 4);
  // The outer optional says whether pop has returned, the inner one holds what it returned.
  // Waiting is an empty outer value; a pop ended by close is a set outer value with nullopt
  // inside.
  std::optional<std::optional<int>> popped;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { popped = co_await queue.pop(); },
                 asio::detached);
  // Unlike run, poll handles what is ready and returns without waiting, which leaves the consumer
  // suspended in its pop.
  io.poll();
  EXPECT_FALSE(popped.has_value()) << "consumer is waiting";
  queue.close();
  io.run();
  ASSERT_TRUE(popped.has_value());
  EXPECT_EQ(*popped, std::nullopt);
  EXPECT_FALSE(queue.try_push(1));
  // The run above used up all work and left the context stopped; without this call the next
  // coroutine would not be run.
  io.restart();
  EXPECT_FALSE(testing::run_coro(io, [&] { return queue.push(2); }));
}

TEST(BoundedQueue, PushWaitsForRoom) {
  asio::io_context io;
  BoundedQueue<int> queue(io.get_executor(), 1);
  ASSERT_TRUE(queue.try_push(1));
  bool pushed = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { pushed = co_await queue.push(2); },
                 asio::detached);
  io.poll();
  EXPECT_FALSE(pushed);
  // Taking the item makes room, but the producer's coroutine resumes only inside run, so the flag
  // is read after that.
  EXPECT_EQ(queue.try_pop(), 1);
  io.run();
  EXPECT_TRUE(pushed);
  EXPECT_EQ(queue.try_pop(), 2);
}

// A wait that loses a race is cancelled. The queue must then take items again at once
// (and keep what it holds), or a producer that comes right after the race finds a
// "full" empty queue and drops its item.
TEST(BoundedQueue, ACancelledWaitLeavesTheQueueUsable) {
  using namespace boost::asio::experimental::awaitable_operators;
  asio::io_context io;
  BoundedQueue<int> queue(io.get_executor(), 2);
  auto race = [&]() -> asio::awaitable<void> {
    // Nothing is ever pushed during the race, so the 1 ms timer wins and the || operator cancels
    // the pop.
    asio::steady_timer timer(io, std::chrono::milliseconds(1));
    (void)co_await (queue.pop() || timer.async_wait(asio::use_awaitable));
  };
  testing::run_coro(io, race);
  EXPECT_TRUE(queue.try_push(1)) << "an empty queue refused an item after a cancelled pop";
  EXPECT_TRUE(queue.try_push(2));
  // Exactly two items fit, so the cancelled pop neither took a place nor added one.
  EXPECT_FALSE(queue.try_push(3));

  // A full queue whose waiting producer gave up still hands out what it holds.
  io.restart();
  // The queue still holds 1 and 2, so this push has to wait and loses to the timer. Its 4 must not
  // turn up behind them later.
  auto push_race = [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(io, std::chrono::milliseconds(1));
    (void)co_await (queue.push(4) || timer.async_wait(asio::use_awaitable));
  };
  testing::run_coro(io, push_race);
  EXPECT_EQ(queue.try_pop(), 1);
  EXPECT_EQ(queue.try_pop(), 2);
  EXPECT_EQ(queue.try_pop(), std::nullopt);
}

TEST(WakeBell, ARingAfterACancelledWaitIsKept) {
  using namespace boost::asio::experimental::awaitable_operators;
  asio::io_context io;
  WakeBell bell(io.get_executor());
  auto race = [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(io, std::chrono::milliseconds(1));
    (void)co_await (bell.wait() || timer.async_wait(asio::use_awaitable));
  };
  testing::run_coro(io, race);
  bell.ring();
  io.restart();
  bool woke = false;
  auto wait = [&]() -> asio::awaitable<void> {
    // The five seconds only bound a failing test. A kept ring ends the wait at once, and index 0
    // of the result is the left operand, the bell.
    asio::steady_timer timer(io, std::chrono::seconds(5));
    auto which = co_await (bell.wait() || timer.async_wait(asio::use_awaitable));
    woke = which.index() == 0;
  };
  testing::run_coro(io, wait);
  EXPECT_TRUE(woke) << "the ring made after the cancelled wait was lost";
}

} // namespace
} // namespace kestrum
