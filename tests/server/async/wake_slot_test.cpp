#include "async/wake_slot.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "async/ring_queue.hpp"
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

// The ring's first capacity need not be a power of two: growth from an odd ring must
// still unwrap the items in order.
template <class Queue>
void check_ring_order_across_growth_and_wrap() {
  Queue queue;
  int next_in = 0;
  int next_out = 0;
  // Interleaved pushes and takes make the ring wrap before it grows.
  for (int round = 0; round < 50; ++round) {
    for (int i = 0; i < 3; ++i) {
      queue.push_back(std::to_string(next_in++));
    }
    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ(queue.take_front(), std::to_string(next_out++));
    }
  }
  EXPECT_EQ(queue.size(), 50U);
  for (std::size_t i = 0; i < queue.size(); ++i) {
    EXPECT_EQ(queue[i], std::to_string(next_out + static_cast<int>(i)));
  }
  Queue moved = std::move(queue);
  EXPECT_TRUE(queue.empty());
  while (!moved.empty()) {
    ASSERT_EQ(moved.take_front(), std::to_string(next_out++));
  }
  EXPECT_EQ(next_out, next_in);
  moved.push_back("again"); // usable after it gave its ring back
  EXPECT_EQ(moved.front(), "again");
}

TEST(RingQueue, KeepsOrderAcrossGrowthAndWrapAndHoldsNothingWhenEmpty) {
  check_ring_order_across_growth_and_wrap<RingQueue<std::string>>();
  check_ring_order_across_growth_and_wrap<RingQueue<std::string, 3>>();
  check_ring_order_across_growth_and_wrap<RingQueue<std::string, 16>>();
}

// Counts the objects alive, so a ring that leaks or destroys a slot twice shows.
struct RingCountedItem {
  static inline int alive = 0;
  int value = 0;
  explicit RingCountedItem(int v) : value(v) { ++alive; }
  RingCountedItem(RingCountedItem&& other) noexcept : value(other.value) { ++alive; }
  RingCountedItem& operator=(RingCountedItem&&) = delete;
  ~RingCountedItem() { --alive; }
};

TEST(RingQueue, HoldsAnObjectOnlyInTheSlotsOfQueuedItems) {
  {
    RingQueue<RingCountedItem, 3> queue;
    for (int i = 0; i < 5; ++i) { // grows from 3 to 6 with the ring wrapped
      queue.push_back(RingCountedItem(i));
      if (i == 1) {
        EXPECT_EQ(queue.take_front().value, 0);
      }
    }
    EXPECT_EQ(RingCountedItem::alive, 4); // the queued items, no empty slot
    RingQueue<RingCountedItem, 3> other;
    other.push_back(RingCountedItem(9));
    other = std::move(queue); // the item it held goes
    EXPECT_EQ(RingCountedItem::alive, 4);
    EXPECT_EQ(other.front().value, 1);
    other.pop_front();
    EXPECT_EQ(RingCountedItem::alive, 3);
    other.clear();
    EXPECT_EQ(RingCountedItem::alive, 0);
    other.push_back(RingCountedItem(7));
  } // the queue's destructor ends what is still queued
  EXPECT_EQ(RingCountedItem::alive, 0);
}

} // namespace
} // namespace kestrum
