#pragma once

// RingQueue<T>: a first-in first-out queue in one ring of slots that holds no memory
// while it is empty. It grows by doubling when full and gives its ring back as soon as
// its last item leaves, so the many queues of idle sessions cost nothing but the empty
// object (three words), while a busy queue reuses its ring.
//
// Not thread-safe: the owner guards it. T must be default-constructible and movable.

#include <cstddef>
#include <memory>
#include <utility>

namespace kestrum {

template <class T>
class RingQueue {
public:
  RingQueue() = default;
  RingQueue(RingQueue&& other) noexcept
      : slots_(std::move(other.slots_)), capacity_(std::exchange(other.capacity_, 0)),
        head_(std::exchange(other.head_, 0)), size_(std::exchange(other.size_, 0)) {}
  RingQueue& operator=(RingQueue&& other) noexcept {
    if (this != &other) {
      slots_ = std::move(other.slots_);
      capacity_ = std::exchange(other.capacity_, 0);
      head_ = std::exchange(other.head_, 0);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  RingQueue(const RingQueue&) = delete;
  RingQueue& operator=(const RingQueue&) = delete;

  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }

  void push_back(T item) {
    if (size_ == capacity_) {
      grow();
    }
    slots_[(head_ + size_) % capacity_] = std::move(item);
    ++size_;
  }

  // The queue must not be empty.
  [[nodiscard]] T& front() noexcept { return slots_[head_]; }
  [[nodiscard]] const T& front() const noexcept { return slots_[head_]; }
  // The i-th item from the front (i below size()).
  [[nodiscard]] const T& operator[](std::size_t i) const noexcept {
    return slots_[(head_ + i) % capacity_];
  }

  // Takes the front item out; the queue must not be empty.
  [[nodiscard]] T take_front() {
    T item = std::move(slots_[head_]);
    pop_front();
    return item;
  }

  void pop_front() {
    slots_[head_] = T();
    head_ = (head_ + 1) % capacity_;
    if (--size_ == 0) {
      clear();
    }
  }

  void clear() noexcept {
    slots_.reset();
    capacity_ = 0;
    head_ = 0;
    size_ = 0;
  }

private:
  void grow() {
    const std::size_t capacity = capacity_ == 0 ? 2 : capacity_ * 2;
    std::unique_ptr<T[]> slots(new T[capacity]);
    for (std::size_t i = 0; i < size_; ++i) {
      slots[i] = std::move(slots_[(head_ + i) % capacity_]);
    }
    slots_ = std::move(slots);
    capacity_ = capacity;
    head_ = 0;
  }

  std::unique_ptr<T[]> slots_;
  std::size_t capacity_ = 0;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

} // namespace kestrum
