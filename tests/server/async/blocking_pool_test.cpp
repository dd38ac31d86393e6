/*
 * Exercises a thread pool that keeps blocking work off the caller's thread. Coroutines enter
 * through run and get the result or the exception back where they awaited; plain jobs enter
 * through post. Atomics captured by the posted jobs show how many have started or finished, and
 * thread_count shows the pool growing and shrinking.
 */
#include "async/blocking_pool.hpp"

#include <atomic>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "server/support/async_test_support.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(BlockingPool, RunReturnsResultOnCallersThreadAndWorkRunsElsewhere) {
  asio::io_context io;
  BlockingPool pool(4);
  const auto caller = std::this_thread::get_id();
  auto [worker, resumed] = testing::run_coro(io, [&]() -> asio::awaitable<std::pair<std::thread::id, std::thread::id>> {
    const auto id = co_await pool.run([] { return std::this_thread::get_id(); });
    co_return std::pair{id, std::this_thread::get_id()};
  });
  EXPECT_NE(worker, caller);
  EXPECT_EQ(resumed, caller);
}

TEST(BlockingPool, ExceptionReachesTheAwaitingCoroutine) {
  asio::io_context io;
  BlockingPool pool(2);
  EXPECT_THROW(testing::run_coro(io, [&]() -> asio::awaitable<void> {
                 co_await pool.run([]() -> int { throw std::runtime_error("boom"); });
               }),
               std::runtime_error);
}

TEST(BlockingPool, GrowsToTheCapAndNoFurther) {
  BlockingPool pool(3);
  std::atomic<int> started{0};
  std::atomic<bool> release{false};
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(pool.post([&] {
      ++started;
      while (!release) {
        std::this_thread::sleep_for(1ms);
      }
    }));
  }
  while (started < 3) {
    std::this_thread::sleep_for(1ms);
  }
  // Three jobs have started by now; the pause gives a fourth, wrongly started one time to show up
  // in the count.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(started.load(), 3) << "work beyond the cap waits for a free thread";
  EXPECT_EQ(pool.thread_count(), 3u);
  // Until this is set the first three jobs hold their threads and the other three cannot start.
  release = true;
  while (started < 6) {
    std::this_thread::sleep_for(1ms);
  }
}

TEST(BlockingPool, IdleThreadsEndAndQueuedWorkFinishesAtDestruction) {
  std::atomic<int> done{0};
  {
    BlockingPool pool(2, 20ms);
    ASSERT_TRUE(pool.post([&] { ++done; }));
    // Polls for up to 200 * 5 ms = 1 s, well past the 20 ms idle limit.
    for (int i = 0; i < 200 && pool.thread_count() != 0; ++i) {
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(pool.thread_count(), 0u);
    for (int i = 0; i < 10; ++i) {
      ASSERT_TRUE(pool.post([&] {
        std::this_thread::sleep_for(1ms);
        ++done;
      }));
    }
  }
  // One job before the idle spell plus ten queued just before the pool's scope ended, which its
  // destructor must finish.
  EXPECT_EQ(done.load(), 11);
}

} // namespace
} // namespace kestrum
