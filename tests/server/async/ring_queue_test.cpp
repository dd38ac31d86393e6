#include "async/ring_queue.hpp"

#include <cstddef>
#include <string>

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

} // namespace
} // namespace kestrum
