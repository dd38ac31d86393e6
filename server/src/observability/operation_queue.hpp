#pragma once

// OperationQueue<T>: the queues between the operation log and its worker threads. Many
// producers, one consumer thread; a capacity of 0 means unbounded.
//
// Producers never wait: try_send answers Accepted, Full (a bounded queue at capacity)
// or Closed (the consumer is gone). The consumer blocks in receive() and gets none once
// every sender is gone and the queue is drained, which is how a worker learns that it
// must end. Senders are counted: copying one adds a sender, destroying one removes it.
// Thread-safe.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace kestrum {

enum class QueueSend : std::uint8_t { Accepted, Full, Closed };

namespace operation_queue_detail {
template <class T>
struct State {
  explicit State(std::size_t limit) : capacity(limit) {}
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> items;
  std::size_t senders = 1;
  bool receiver_alive = true;
  const std::size_t capacity; // 0: unbounded
};
} // namespace operation_queue_detail

template <class T>
class OperationQueueSender {
public:
  explicit OperationQueueSender(std::shared_ptr<operation_queue_detail::State<T>> state)
      : state_(std::move(state)) {}
  OperationQueueSender(const OperationQueueSender& other) : state_(other.state_) {
    if (state_) {
      const std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  OperationQueueSender(OperationQueueSender&& other) noexcept : state_(std::move(other.state_)) {}
  OperationQueueSender& operator=(OperationQueueSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~OperationQueueSender() { reset(); }

  // Queues `item` unless the queue is full or its consumer gone; on a refusal `item` is
  // left as it was.
  [[nodiscard]] QueueSend try_send(T& item) {
    if (!state_) {
      return QueueSend::Closed;
    }
    {
      const std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) {
        return QueueSend::Closed;
      }
      if (state_->capacity != 0 && state_->items.size() >= state_->capacity) {
        return QueueSend::Full;
      }
      state_->items.push_back(std::move(item));
    }
    state_->ready.notify_one();
    return QueueSend::Accepted;
  }
  [[nodiscard]] QueueSend try_send(T&& item) { return try_send(item); }

  // Drops this sender now; the last one closes the queue.
  void reset() noexcept {
    if (!state_) {
      return;
    }
    bool last = false;
    {
      const std::lock_guard lock(state_->mutex);
      last = --state_->senders == 0;
    }
    if (last) {
      state_->ready.notify_all();
    }
    state_.reset();
  }

private:
  std::shared_ptr<operation_queue_detail::State<T>> state_;
};

template <class T>
class OperationQueueReceiver {
public:
  explicit OperationQueueReceiver(std::shared_ptr<operation_queue_detail::State<T>> state)
      : state_(std::move(state)) {}
  OperationQueueReceiver(OperationQueueReceiver&&) noexcept = default;
  OperationQueueReceiver& operator=(OperationQueueReceiver&&) = delete;
  OperationQueueReceiver(const OperationQueueReceiver&) = delete;
  ~OperationQueueReceiver() {
    if (state_) {
      const std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      state_->items.clear();
    }
  }

  // The next item, waiting for one; none once every sender is gone and nothing is left.
  [[nodiscard]] std::optional<T> receive() {
    std::unique_lock lock(state_->mutex);
    state_->ready.wait(lock, [this] { return !state_->items.empty() || state_->senders == 0; });
    if (state_->items.empty()) {
      return std::nullopt;
    }
    // g++ 12 reports the variant moved out of the (non-empty) queue as uninitialized.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
    T item = std::move(state_->items.front());
#pragma GCC diagnostic pop
    state_->items.pop_front();
    return item;
  }

  // An item if one is queued now, without waiting.
  [[nodiscard]] std::optional<T> try_receive() {
    const std::lock_guard lock(state_->mutex);
    if (state_->items.empty()) {
      return std::nullopt;
    }
    T item = std::move(state_->items.front());
    state_->items.pop_front();
    return item;
  }

private:
  std::shared_ptr<operation_queue_detail::State<T>> state_;
};

// A new queue: its one sender and its receiver.
template <class T>
[[nodiscard]] std::pair<OperationQueueSender<T>, OperationQueueReceiver<T>>
make_operation_queue(std::size_t capacity) {
  auto state = std::make_shared<operation_queue_detail::State<T>>(capacity);
  return {OperationQueueSender<T>(state), OperationQueueReceiver<T>(state)};
}

} // namespace kestrum
