// The read-mostly lock: a writer excludes every reader, including readers on threads
// that read for the first time while the writer holds it (their slots join the writer's
// set late), and readers on any mix of loop and other threads.

#include "async/read_mostly_mutex.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

TEST(ReadMostlyMutex, AReaderWaitsForAWriteWhetherItsSlotIsNewOrKnown) {
  ReadMostlyMutex mutex;
  std::atomic<int> reads{0};
  std::atomic<bool> second_round{false};
  std::unique_lock writing(mutex);
  // Its first read comes while the writer holds the lock: a slot no writer took yet.
  std::thread reader([&] {
    {
      const std::shared_lock reading(mutex);
      ++reads;
    }
    while (!second_round.load()) {
      std::this_thread::yield();
    }
    const std::shared_lock reading(mutex);
    ++reads;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(reads.load(), 0);
  writing.unlock();
  while (reads.load() == 0) {
    std::this_thread::yield();
  }

  // Its slot is now one the writer takes.
  writing.lock();
  second_round = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(reads.load(), 1);
  writing.unlock();
  reader.join();
  EXPECT_EQ(reads.load(), 2);
}

// Writers keep two values equal under the lock; readers on loop slots and on threads
// started while the writers run (more of them than there are slots for other threads)
// must never see them differ.
TEST(ReadMostlyMutex, ReadersStartedAmidWritesNeverSeeAHalfWrite) {
  ReadMostlyMutex mutex;
  std::atomic<std::uint64_t> first{0};
  std::atomic<std::uint64_t> second{0};
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> torn{0};

  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&] {
      while (!stop.load()) {
        const std::unique_lock writing(mutex);
        const std::uint64_t next = first.load(std::memory_order_relaxed) + 1;
        first.store(next, std::memory_order_relaxed);
        std::this_thread::yield();
        second.store(next, std::memory_order_relaxed);
      }
    });
  }
  auto read_some = [&] {
    for (int i = 0; i < 200; ++i) {
      const std::shared_lock reading(mutex);
      if (first.load(std::memory_order_relaxed) != second.load(std::memory_order_relaxed)) {
        ++torn;
      }
    }
  };
  std::vector<std::thread> readers;
  for (std::size_t loop = 0; loop < 3; ++loop) {
    readers.emplace_back([&, loop] {
      ReadMostlyMutex::use_slot_for_loop(loop + 1);
      read_some();
    });
  }
  for (std::size_t wave = 0; wave < 4; ++wave) {
    for (std::size_t t = 0; t < 10; ++t) {
      readers.emplace_back(read_some);
    }
  }
  for (std::thread& reader : readers) {
    reader.join();
  }
  stop = true;
  for (std::thread& writer : writers) {
    writer.join();
  }
  EXPECT_EQ(torn.load(), 0U);
  EXPECT_EQ(first.load(), second.load());
}

} // namespace
} // namespace kestrum
