#pragma once

// The queue between a hook that reports local changes and the relay task that carries
// them to linked servers. It has no capacity limit: a producer never waits and is never
// refused for lack of room, because its callers (the point store, session tasks) must
// not stall or lose a change on a slow link. What bounds it is the relay task, which
// drains it continuously.
//
// Ends. `RelaySender` copies are producer ends. The single `RelayReceiver` is the
// consumer end: destroying it (or calling `close`) closes the queue, after which sends
// are dropped (`send` answers false) and queued items are discarded. A producer's items
// come out in the order it sent them. Thread-safe.

#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async/bounded_queue.hpp"

namespace kestrum {

template <class T>
class RelaySender {
public:
  explicit RelaySender(std::shared_ptr<BoundedQueue<T>> queue) noexcept : queue_(std::move(queue)) {}
  // Queues the item and wakes the consumer; false (the item dropped) once closed.
  bool send(T item) const { return queue_->try_push(std::move(item)); }
  [[nodiscard]] bool is_open() const { return queue_->is_open(); }
  // Closes the queue for every end (the service shutdown ends its relay this way).
  void close() const { queue_->close(); }

private:
  std::shared_ptr<BoundedQueue<T>> queue_;
};

template <class T>
class RelayReceiver {
public:
  explicit RelayReceiver(std::shared_ptr<BoundedQueue<T>> queue) noexcept
      : queue_(std::move(queue)) {}
  RelayReceiver(RelayReceiver&&) noexcept = default;
  RelayReceiver& operator=(RelayReceiver&&) = delete;
  RelayReceiver(const RelayReceiver&) = delete;
  RelayReceiver& operator=(const RelayReceiver&) = delete;
  ~RelayReceiver() { close(); }

  // The next item, waiting for one; none once closed.
  boost::asio::awaitable<std::optional<T>> pop() { return queue_->pop(); }
  // The next item when one is queued.
  [[nodiscard]] std::optional<T> try_pop() { return queue_->try_pop(); }
  // Closes the queue (for a relay that will not run).
  void close() {
    if (queue_) {
      queue_->close();
    }
  }

private:
  std::shared_ptr<BoundedQueue<T>> queue_;
};

template <class T>
[[nodiscard]] std::pair<RelaySender<T>, RelayReceiver<T>>
make_relay_queue(boost::asio::any_io_executor executor) {
  auto queue = std::make_shared<BoundedQueue<T>>(std::move(executor),
                                                 std::numeric_limits<std::size_t>::max());
  return {RelaySender<T>(queue), RelayReceiver<T>(queue)};
}

} // namespace kestrum
