#include "async/short_hold_mutex.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

// Threads that take the lock at once, some holding it for a plain increment and some
// long enough that the others give up watching and sleep: no two are ever inside at
// once, no update is lost, and every sleeper is woken (the test would hang otherwise).
TEST(ShortHoldMutexTest, ExcludesAndWakesEveryWaiter) {
  struct Case {
    const char* name;
    std::size_t threads;
    std::size_t rounds;
    std::size_t sleep_every; // a holder sleeps inside on every such round; 0: never
  };
  const Case cases[] = {
      {"short holds", 8, 20000, 0},
      {"holders that sleep inside", 6, 300, 7},
  };
  for (const Case& c : cases) {
    ShortHoldMutex mutex;
    std::uint64_t counter = 0;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < c.threads; ++t) {
      threads.emplace_back([&, t] {
        for (std::size_t round = 0; round < c.rounds; ++round) {
          std::lock_guard lock(mutex);
          if (inside.fetch_add(1) != 0) {
            overlapped = true;
          }
          ++counter;
          if (c.sleep_every != 0 && (round + t) % c.sleep_every == 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
          }
          inside.fetch_sub(1);
        }
      });
    }
    for (std::thread& thread : threads) {
      thread.join();
    }
    EXPECT_FALSE(overlapped) << c.name;
    EXPECT_EQ(counter, c.threads * c.rounds) << c.name;
  }
}

// A thread that finds the lock held far longer than it watches sleeps, and the release
// wakes it; the holder's writes are visible to it.
TEST(ShortHoldMutexTest, ReleaseWakesASleepingWaiter) {
  ShortHoldMutex mutex;
  int value = 0;
  std::atomic<bool> waiter_started{false};
  mutex.lock();
  std::thread waiter([&] {
    waiter_started = true;
    std::lock_guard lock(mutex);
    EXPECT_EQ(value, 1);
    value = 2;
  });
  while (!waiter_started) {
    std::this_thread::yield();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  value = 1;
  mutex.unlock();
  waiter.join();
  std::lock_guard lock(mutex);
  EXPECT_EQ(value, 2);
}

} // namespace
} // namespace kestrum
