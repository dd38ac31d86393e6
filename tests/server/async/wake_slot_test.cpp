#include "async/wake_slot.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "server/support/async_test_support.hpp"

namespace kestrum {
namespace {

// A ring made after the owner's last look and before its wait is kept: the wait returns
// at once. Many rings fold into one pending wake-up.
TEST(WakeBell, ARingBeforeTheWaitIsNotLost) {
  boost::asio::io_context io;
  auto bell = std::make_shared<WakeBell>(io.get_executor());
  WakeSlot slot;
  slot.ring(); // no bell yet: rings nobody
  slot.set(bell);
  EXPECT_TRUE(slot.has_bell());
  EXPECT_FALSE(bell->take_pending());
  slot.ring();
  slot.ring();
  testing::run_coro(io, [&]() -> boost::asio::awaitable<void> { co_await bell->wait(); });
  EXPECT_FALSE(bell->take_pending()); // the two rings were one wake-up
  slot.set(nullptr);
  slot.ring();
  EXPECT_FALSE(bell->take_pending());
}

// Rings from other threads while the owner loops look-then-wait: every item pushed is
// seen, none is left behind when the pushers stop.
TEST(WakeBell, NoWakeUpIsLostBetweenALookAndTheWait) {
  boost::asio::io_context io;
  auto bell = std::make_shared<WakeBell>(io.get_executor());
  WakeSlot slot;
  slot.set(bell);
  constexpr int kPushers = 4;
  constexpr int kEach = 2000;
  std::atomic<int> pushed{0};
  std::vector<std::thread> pushers;
  for (int t = 0; t < kPushers; ++t) {
    pushers.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        pushed.fetch_add(1, std::memory_order_release);
        slot.ring();
      }
    });
  }
  int seen = 0;
  testing::run_coro(io, [&]() -> boost::asio::awaitable<void> {
    while (seen < kPushers * kEach) {
      seen = pushed.load(std::memory_order_acquire); // the look
      if (seen < kPushers * kEach) {
        co_await bell->wait();
      }
    }
  });
  for (std::thread& pusher : pushers) {
    pusher.join();
  }
  EXPECT_EQ(seen, kPushers * kEach);
}

// A waiting bell counts as pending work: run() keeps going until a ring from another
// thread resumes the waiter, which then runs on its own executor, not inside ring().
TEST(WakeBell, AWaitingBellKeepsItsExecutorBusyAndResumesThere) {
  boost::asio::io_context io;
  WakeBell bell(io.get_executor());
  std::atomic<bool> waiting{false};
  std::thread::id resumed_on;
  std::thread ringer([&] {
    while (!waiting.load(std::memory_order_acquire)) {
      std::this_thread::yield();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20)); // run() must not return meanwhile
    bell.ring();
  });
  testing::run_coro(io, [&]() -> boost::asio::awaitable<void> {
    waiting.store(true, std::memory_order_release);
    co_await bell.wait();
    resumed_on = std::this_thread::get_id();
  });
  ringer.join();
  EXPECT_EQ(resumed_on, std::this_thread::get_id());
}

// A context that shuts down while a coroutine waits on a bell it owns destroys that
// waiter, and so the coroutine and its bell: nothing leaks, nothing runs afterwards.
TEST(WakeBell, ShutdownDestroysAWaiterThatOwnsItsBell) {
  std::weak_ptr<WakeBell> watched;
  {
    boost::asio::io_context io;
    auto owned = std::make_shared<WakeBell>(io.get_executor());
    watched = owned;
    boost::asio::co_spawn(
        io,
        [bell = std::move(owned)]() -> boost::asio::awaitable<void> {
          for (;;) {
            co_await bell->wait();
          }
        },
        boost::asio::detached);
    io.run_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(watched.expired()); // the coroutine still waits, holding its bell
  }
  EXPECT_TRUE(watched.expired());
}

} // namespace
} // namespace kestrum
