#pragma once

// OperationQueue<T>: the queues between the operation log and its worker threads. Many
// producers, one consumer thread; a capacity of 0 means unbounded.
//
// Producers never wait: try_send answers Accepted, Full (a bounded queue at capacity)
// or Closed (the consumer is gone). The consumer blocks in receive() and gets none once
// every sender is gone and the queue is drained, which is how a worker learns that it
// must end. Senders are counted: copying one adds a sender, destroying one removes it.
// Thread-safe.
//
// A consumer that acts only on a batch (the operations store) waits in
// receive_gathering: an item sent with QueueWake::WhenGathered wakes it only once as many
// items as it asked for are queued, so it is not woken for each one; an item sent with
// QueueWake::Now (the default) wakes it at once, and it then receives the items queued
// before that one first, in order. A consumer that writes what it gets (the operations
// file) takes everything queued at once through receive_lingering, which after the first
// item waits a short while for more before it takes them.

#include <chrono>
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
enum class QueueWake : std::uint8_t { Now, WhenGathered };

namespace operation_queue_detail {
template <class T>
struct State {
  explicit State(std::size_t limit) : capacity(limit) {}
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> items;
  // How many items the waiting consumer wants gathered before it is woken.
  std::size_t wanted = 1;
  // The items up to and including the last one sent with QueueWake::Now, counted from
  // the front: while not 0, the consumer is not kept waiting.
  std::size_t now_until = 0;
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
  [[nodiscard]] QueueSend try_send(T& item, QueueWake wake = QueueWake::Now) {
    if (!state_) {
      return QueueSend::Closed;
    }
    bool notify = false;
    {
      const std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) {
        return QueueSend::Closed;
      }
      if (state_->capacity != 0 && state_->items.size() >= state_->capacity) {
        return QueueSend::Full;
      }
      state_->items.push_back(std::move(item));
      if (wake == QueueWake::Now) {
        state_->now_until = state_->items.size();
      }
      notify = state_->now_until != 0 || state_->items.size() >= state_->wanted;
    }
    if (notify) {
      state_->ready.notify_one();
    }
    return QueueSend::Accepted;
  }
  [[nodiscard]] QueueSend try_send(T&& item, QueueWake wake = QueueWake::Now) {
    return try_send(item, wake);
  }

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
  [[nodiscard]] std::optional<T> receive() { return receive_gathering(1); }

  // The next item, waiting until `wanted` items are queued, an item sent with
  // QueueWake::Now is queued, or every sender is gone; none once every sender is gone
  // and nothing is left.
  [[nodiscard]] std::optional<T> receive_gathering(std::size_t wanted) {
    std::unique_lock lock(state_->mutex);
    state_->wanted = wanted == 0 ? 1 : wanted;
    state_->ready.wait(lock, [this] {
      return state_->items.size() >= state_->wanted || state_->now_until != 0 ||
             state_->senders == 0;
    });
    if (state_->items.empty()) {
      return std::nullopt;
    }
    return take_front();
  }

  // Moves every queued item to the end of `out`: waits for a first one, then up to
  // `linger` for as many as `wanted`, an item sent with QueueWake::Now or the last
  // sender's end, whichever comes first. False (nothing moved) once every sender is gone
  // and nothing is left.
  [[nodiscard]] bool receive_lingering(std::deque<T>& out, std::chrono::milliseconds linger,
                                       std::size_t wanted) {
    std::unique_lock lock(state_->mutex);
    state_->wanted = 1;
    state_->ready.wait(lock, [this] { return !state_->items.empty() || state_->senders == 0; });
    if (state_->items.empty()) {
      return false;
    }
    state_->wanted = wanted == 0 ? 1 : wanted;
    state_->ready.wait_for(lock, linger, [this] {
      return state_->items.size() >= state_->wanted || state_->now_until != 0 ||
             state_->senders == 0;
    });
    state_->wanted = 1;
    state_->now_until = 0;
    for (T& item : state_->items) {
      out.push_back(std::move(item));
    }
    state_->items.clear();
    return true;
  }

  // An item if one is queued now, without waiting.
  [[nodiscard]] std::optional<T> try_receive() {
    const std::lock_guard lock(state_->mutex);
    if (state_->items.empty()) {
      return std::nullopt;
    }
    return take_front();
  }

private:
  // Under the state's lock, with an item queued.
  T take_front() {
    // g++ 12 reports the variant moved out of the (non-empty) queue as uninitialized.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
    T item = std::move(state_->items.front());
#pragma GCC diagnostic pop
    state_->items.pop_front();
    if (state_->now_until != 0) {
      --state_->now_until;
    }
    return item;
  }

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
