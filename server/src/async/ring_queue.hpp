#pragma once

// RingQueue<T>: a first-in first-out queue in one ring of slots that holds no memory
// while it is empty. It grows by doubling when full and gives its ring back as soon as
// its last item leaves, so the many queues of idle sessions cost nothing but the empty
// object (four words), while a busy queue reuses its ring. The first ring has
// `FirstCapacity` slots: a queue that fills in bursts of known size takes one ring per
// burst instead of growing through every smaller one.
//
// With `KeptBytesPerThread` above 0 the rings of the first two sizes come from, and go
// back to, the rings each thread keeps for queues of this kind, up to that many bytes
// (async/ring_block_cache.hpp): a queue that empties after every burst then costs no
// allocation a burst, even when it is filled on one thread and emptied on another. Such
// a queue also starts each burst in a ring of the size its last burst ended with (of
// those two), so bursts that outgrow the first ring do not grow and move their items
// every time.
//
// Not thread-safe: the owner guards it. T must be movable without throwing.

#include <algorithm>
#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

#include "async/ring_block_cache.hpp"

namespace kestrum {

template <class T, std::size_t FirstCapacity = 2, std::size_t KeptBytesPerThread = 0>
class RingQueue {
  static_assert(FirstCapacity > 0);
  static_assert(std::is_nothrow_move_constructible_v<T>);

public:
  RingQueue() = default;
  RingQueue(RingQueue&& other) noexcept
      : slots_(std::exchange(other.slots_, nullptr)), capacity_(std::exchange(other.capacity_, 0)),
        head_(std::exchange(other.head_, 0)), size_(std::exchange(other.size_, 0)) {}
  RingQueue& operator=(RingQueue&& other) noexcept {
    if (this != &other) {
      clear();
      slots_ = std::exchange(other.slots_, nullptr);
      capacity_ = std::exchange(other.capacity_, 0);
      head_ = std::exchange(other.head_, 0);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  RingQueue(const RingQueue&) = delete;
  RingQueue& operator=(const RingQueue&) = delete;
  ~RingQueue() { clear(); }

  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }

  // The item is moved (or copied) straight into its slot: an outbox pushes under its
  // lock, which a by-value parameter would hold for one more move of the item.
  void push_back(T&& item) {
    make_room();
    std::construct_at(slot(size_), std::move(item));
    ++size_;
  }
  void push_back(const T& item) {
    make_room();
    std::construct_at(slot(size_), item);
    ++size_;
  }

  // The queue must not be empty.
  [[nodiscard]] T& front() noexcept { return *slot(0); }
  [[nodiscard]] const T& front() const noexcept { return *slot(0); }
  // The i-th item from the front (i below size()).
  [[nodiscard]] const T& operator[](std::size_t i) const noexcept { return *slot(i); }

  // Takes the front item out; the queue must not be empty.
  [[nodiscard]] T take_front() {
    T item = std::move(*slot(0));
    pop_front();
    return item;
  }

  void pop_front() {
    std::destroy_at(slot(0));
    head_ = (head_ + 1) % capacity_;
    if (--size_ == 0) {
      release();
    }
  }

  void clear() noexcept {
    for (std::size_t i = 0; i < size_; ++i) {
      std::destroy_at(slot(i));
    }
    release();
  }

private:
  // Only the slots of queued items hold objects: a new ring is raw memory, so taking one
  // costs the allocation alone, not a constructor and destructor per slot.
  [[nodiscard]] T* slot(std::size_t i) const noexcept { return slots_ + (head_ + i) % capacity_; }

  static constexpr bool kKept = KeptBytesPerThread > 0;
  using Kept = RingBlockCache<T, FirstCapacity, KeptBytesPerThread>;

  [[nodiscard]] static T* take_ring(std::size_t capacity) {
    if constexpr (kKept) {
      return Kept::take(capacity);
    } else {
      return std::allocator<T>().allocate(capacity);
    }
  }
  static void give_ring(T* slots, std::size_t capacity) noexcept {
    if constexpr (kKept) {
      Kept::give(slots, capacity);
    } else {
      std::allocator<T>().deallocate(slots, capacity);
    }
  }

  void release() noexcept {
    if (slots_ != nullptr) {
      give_ring(slots_, capacity_);
    }
    slots_ = nullptr;
    if constexpr (kKept) {
      capacity_ = std::min(capacity_, Kept::kLargestKept);
    } else {
      capacity_ = 0;
    }
    head_ = 0;
    size_ = 0;
  }

  void make_room() {
    if (size_ == capacity_ || (kKept && slots_ == nullptr)) {
      grow();
    }
  }

  void grow() {
    const std::size_t capacity = slots_ != nullptr ? capacity_ * 2
                                 : capacity_ != 0  ? capacity_
                                                   : FirstCapacity;
    T* slots = take_ring(capacity);
    for (std::size_t i = 0; i < size_; ++i) {
      T* from = slot(i);
      std::construct_at(slots + i, std::move(*from));
      std::destroy_at(from);
    }
    if (slots_ != nullptr) {
      give_ring(slots_, capacity_);
    }
    slots_ = slots;
    capacity_ = capacity;
    head_ = 0;
  }

  T* slots_ = nullptr;
  // Slots of the ring; while a kept queue holds no ring, those of the ring its next
  // burst starts with (0: the first ring).
  std::size_t capacity_ = 0;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

} // namespace kestrum
