#include "async/bounded_queue.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "async/race.hpp"
#include "async/wake_bell.hpp"
#include "server/support/async_test_support.hpp"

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
  EXPECT_TRUE(queue.try_push("d"));
  EXPECT_EQ(queue.try_pop(), "d");
  EXPECT_EQ(queue.try_pop(), std::nullopt);
}

TEST(BoundedQueue, CloseWakesAWaitingConsumerAndRefusesProducers) {
  asio::io_context io;
  BoundedQueue<int> queue(io.get_executor(), 4);
  std::optional<std::optional<int>> popped;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { popped = co_await queue.pop(); },
                 asio::detached);
  io.poll();
  EXPECT_FALSE(popped.has_value()) << "consumer is waiting";
  queue.close();
  io.run();
  ASSERT_TRUE(popped.has_value());
  EXPECT_EQ(*popped, std::nullopt);
  EXPECT_FALSE(queue.try_push(1));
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
  EXPECT_EQ(queue.try_pop(), 1);
  io.run();
  EXPECT_TRUE(pushed);
  EXPECT_EQ(queue.try_pop(), 2);
}

// A producer waiting for room on a full queue must end when the queue closes (its
// consumer went away), or the task that pushed hangs for good. Its item is dropped and
// neither it nor what was queued is handed out afterwards.
TEST(BoundedQueue, CloseEndsAPushWaitingForRoom) {
  asio::io_context io;
  BoundedQueue<std::string> queue(io.get_executor(), 1);
  ASSERT_TRUE(queue.try_push("queued"));
  std::vector<std::optional<bool>> pushed(2);
  for (auto& result : pushed) {
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { result = co_await queue.push("waiting"); },
        asio::detached);
  }
  io.poll();
  EXPECT_EQ(pushed, (std::vector<std::optional<bool>>(2))) << "both producers wait for room";
  queue.close();
  io.poll();
  ASSERT_EQ(pushed, (std::vector<std::optional<bool>>{false, false}));
  EXPECT_EQ(queue.try_pop(), std::nullopt);
  io.restart();
  EXPECT_EQ(testing::run_coro(io, [&] { return queue.pop(); }), std::nullopt);
}

// close() from another thread while producers keep starting waits: every push ends,
// whether it started waiting before the close or races it.
TEST(BoundedQueue, CloseRacingWaitingPushesEndsThemAll) {
  constexpr int kProducers = 64;
  asio::io_context io;
  BoundedQueue<int> queue(io.get_executor(), 1);
  std::atomic<int> started{0};
  std::atomic<int> ended{0};
  for (int i = 0; i < kProducers; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          ++started;
          (void)co_await queue.push(i);
          ++ended;
        },
        asio::detached);
  }
  std::vector<std::thread> runners;
  for (int i = 0; i < 3; ++i) {
    runners.emplace_back([&io] { io.run_for(std::chrono::seconds(5)); });
  }
  while (started.load() < kProducers / 2) {
    std::this_thread::yield();
  }
  queue.close();
  for (auto& runner : runners) {
    runner.join();
  }
  EXPECT_EQ(ended.load(), kProducers);
}

// A wait that loses a race is cancelled. The queue must then take items again at once
// (and keep what it holds), or a producer that comes right after the race finds a
// "full" empty queue and drops its item.
TEST(BoundedQueue, ACancelledWaitLeavesTheQueueUsable) {
  using namespace kestrum::race_operators;
  asio::io_context io;
  BoundedQueue<int> queue(io.get_executor(), 2);
  auto race = [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(io, std::chrono::milliseconds(1));
    (void)co_await (queue.pop() || timer.async_wait(asio::use_awaitable));
  };
  testing::run_coro(io, race);
  EXPECT_TRUE(queue.try_push(1)) << "an empty queue refused an item after a cancelled pop";
  EXPECT_TRUE(queue.try_push(2));
  EXPECT_FALSE(queue.try_push(3));

  // A full queue whose waiting producer gave up still hands out what it holds.
  io.restart();
  auto push_race = [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(io, std::chrono::milliseconds(1));
    (void)co_await (queue.push(4) || timer.async_wait(asio::use_awaitable));
  };
  testing::run_coro(io, push_race);
  EXPECT_EQ(queue.try_pop(), 1);
  EXPECT_EQ(queue.try_pop(), 2);
  EXPECT_EQ(queue.try_pop(), std::nullopt);
}

// A producer whose last owner is a handler the context drops while shutting down pushes
// into a queue whose consumer was waiting: the context has already abandoned that wait,
// so the push must be refused, not handed to the abandoned receiver.
TEST(BoundedQueue, APushDuringContextShutdownIsRefused) {
  struct ShuttingDownContext : asio::io_context {
    void shut_down() { shutdown(); }
  };
  ShuttingDownContext io;
  BoundedQueue<int> queue(io.get_executor(), 4);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { (void)co_await queue.pop(); },
                 asio::detached);
  io.poll();
  struct PushOnDrop {
    BoundedQueue<int>* queue;
    bool* refused;
    ~PushOnDrop() { *refused = !queue->try_push(7) && !queue->try_pop(); }
  };
  bool refused = false;
  asio::post(io, [drop = std::make_shared<PushOnDrop>(&queue, &refused)] {});
  io.shut_down();
  EXPECT_TRUE(refused);
}

TEST(WakeBell, ARingAfterACancelledWaitIsKept) {
  using namespace kestrum::race_operators;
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
    asio::steady_timer timer(io, std::chrono::seconds(5));
    auto which = co_await (bell.wait() || timer.async_wait(asio::use_awaitable));
    woke = which.index() == 0;
  };
  testing::run_coro(io, wait);
  EXPECT_TRUE(woke) << "the ring made after the cancelled wait was lost";
}

} // namespace
} // namespace kestrum
