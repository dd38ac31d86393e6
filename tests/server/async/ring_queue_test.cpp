#include "async/ring_queue.hpp"

#include <cstddef>
#include <new>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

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

// Queues whose rings threads keep. Each test runs its queues on threads of its own, so
// that what one test leaves kept does not decide what another is given.
constexpr std::size_t kFirst = 3;
using KeptQueue = RingQueue<std::string, kFirst, 1024>;

template <class Body>
void on_a_new_thread(Body body) {
  std::thread thread(body);
  thread.join();
}

TEST(RingQueue, KeptRingsKeepTheOrderAcrossGrowthAndWrap) {
  on_a_new_thread([] {
    // Twice on one thread: the second pass runs in the rings the first gave back.
    check_ring_order_across_growth_and_wrap<KeptQueue>();
    check_ring_order_across_growth_and_wrap<KeptQueue>();
  });
}

// The start of the ring a queue holds (its items are not wrapped after growth).
const std::string* ring_of(const KeptQueue& queue) {
  return &queue[0];
}

// Pushes items 0 .. count - 1.
void fill(KeptQueue& queue, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    queue.push_back(std::to_string(i));
  }
}

// Takes every item, checking they come in the order fill() pushed them.
void drain(KeptQueue& queue) {
  for (std::size_t i = 0; !queue.empty(); ++i) {
    ASSERT_EQ(queue.take_front(), std::to_string(i));
  }
}

// A ring given back is not freed: the allocator meanwhile hands out other memory, and
// the next queue of the kind on the thread is given the same ring, of either size kept.
TEST(RingQueue, AThreadReusesTheRingsItsQueuesGaveBack) {
  for (const std::size_t items : {std::size_t{1}, kFirst + 1}) {
    SCOPED_TRACE(items);
    on_a_new_thread([items] {
      const std::string* given_back = nullptr;
      {
        KeptQueue queue;
        fill(queue, items);
        given_back = ring_of(queue);
        drain(queue);
      }
      void* meanwhile_first = ::operator new(sizeof(std::string) * kFirst);
      void* meanwhile_grown = ::operator new(sizeof(std::string) * kFirst * 2);
      KeptQueue next;
      fill(next, items);
      EXPECT_EQ(ring_of(next), given_back);
      drain(next);
      ::operator delete(meanwhile_first);
      ::operator delete(meanwhile_grown);
    });
  }
}

// A queue filled on one thread and emptied on another gives its ring to the thread that
// emptied it, which reuses it; the thread that took it is not touched (it has ended).
TEST(RingQueue, ARingEmptiedOnAnotherThreadIsReusedThere) {
  KeptQueue crossing;
  on_a_new_thread([&] { fill(crossing, kFirst + 1); });
  const std::string* ring = ring_of(crossing);
  on_a_new_thread([&] {
    drain(crossing);
    KeptQueue mine;
    fill(mine, kFirst + 1);
    EXPECT_EQ(ring_of(mine), ring);
    drain(mine);
  });
}

// A queue whose rings threads keep starts each burst in a ring of the size its last burst
// ended with (up to the largest size kept), so a burst like the last one does not grow
// and move its items again; it still grows once that ring is full.
TEST(RingQueue, AKeptQueueStartsABurstInTheRingItsLastBurstNeeded) {
  struct Case {
    std::size_t last_burst;
    std::size_t room; // slots of the ring the next burst starts in
  };
  for (const Case each :
       {Case{1, kFirst}, Case{kFirst + 1, 2 * kFirst}, Case{4 * kFirst + 1, 2 * kFirst}}) {
    SCOPED_TRACE(each.last_burst);
    on_a_new_thread([each] {
      KeptQueue queue;
      fill(queue, each.last_burst);
      drain(queue);
      queue.push_back("0");
      const std::string* ring = ring_of(queue);
      for (std::size_t i = 1; i < each.room; ++i) {
        queue.push_back(std::to_string(i));
        ASSERT_EQ(ring_of(queue), ring) << "grew at item " << i;
      }
      queue.push_back(std::to_string(each.room));
      EXPECT_NE(ring_of(queue), ring);
      drain(queue);
    });
  }
}

// A ring given back after the thread's kept rings were freed, by a thread-local object
// destroyed later in the thread's end, goes to the allocator: the leak check at the end
// of the program would report one kept where nothing frees it any more.
TEST(RingQueue, ARingGivenBackWhileItsThreadEndsIsFreed) {
  on_a_new_thread([] {
    // Made before the thread keeps any ring, so destroyed after its kept rings are freed.
    thread_local KeptQueue late;
    fill(late, 1);
    KeptQueue early;
    fill(early, kFirst + 1);
    drain(early); // the thread keeps both sizes now
  });
}

} // namespace
} // namespace kestrum
