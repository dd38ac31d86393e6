#pragma once

// Reply queues: the bounded queue on which a waiting task receives the answers to one
// request, from any number of senders. The queue counts its senders: copying a
// ReplySender adds one, destroying one removes one, and when the last is gone the queue
// is closed: the receiver still takes every item already queued and then gets none.
// This is how a request learns that everyone who could answer it has gone.
//
// A sender never waits: try_send refuses an item when the queue is full or the receiver
// is gone, and the sender drops it. The receiver waits with next(). Both ends may live
// on different threads; one task receives.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async/wake_bell.hpp"

namespace kestrum {

namespace reply_queue_detail {

template <class T>
struct State {
  State(boost::asio::any_io_executor executor, std::size_t limit)
      : bell(std::move(executor)), capacity(limit == 0 ? 1 : limit) {}

  std::mutex mutex;
  std::deque<T> items;
  std::size_t senders = 1;
  bool receiver_alive = true;
  WakeBell bell;
  const std::size_t capacity;
};

} // namespace reply_queue_detail

template <class T>
class ReplySender {
public:
  explicit ReplySender(std::shared_ptr<reply_queue_detail::State<T>> state)
      : state_(std::move(state)) {}
  ReplySender(const ReplySender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  ReplySender(ReplySender&& other) noexcept : state_(std::move(other.state_)) {}
  ReplySender& operator=(ReplySender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~ReplySender() { release(); }

  // Queues `item`; false (the item dropped) when the queue is full or nobody receives.
  bool try_send(T item) {
    if (!state_) {
      return false;
    }
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive || state_->items.size() >= state_->capacity) {
        return false;
      }
      state_->items.push_back(std::move(item));
    }
    state_->bell.ring();
    return true;
  }

private:
  void release() noexcept {
    if (!state_) {
      return;
    }
    bool last = false;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->senders == 0;
    }
    if (last) {
      state_->bell.ring();
    }
    state_.reset();
  }

  std::shared_ptr<reply_queue_detail::State<T>> state_;
};

template <class T>
class ReplyReceiver {
public:
  explicit ReplyReceiver(std::shared_ptr<reply_queue_detail::State<T>> state)
      : state_(std::move(state)) {}
  ReplyReceiver(ReplyReceiver&&) noexcept = default;
  ReplyReceiver& operator=(ReplyReceiver&&) noexcept = default;
  ReplyReceiver(const ReplyReceiver&) = delete;
  ReplyReceiver& operator=(const ReplyReceiver&) = delete;
  ~ReplyReceiver() {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      state_->items.clear();
    }
  }

  // The next item, waiting for one; none once every sender is gone and nothing is left.
  boost::asio::awaitable<std::optional<T>> next() {
    for (;;) {
      if (auto item = try_next()) {
        co_return item;
      }
      if (closed()) {
        co_return std::nullopt;
      }
      co_await state_->bell.wait();
    }
  }

  // The next queued item without waiting.
  [[nodiscard]] std::optional<T> try_next() {
    std::lock_guard lock(state_->mutex);
    if (state_->items.empty()) {
      return std::nullopt;
    }
    std::optional<T> item(std::move(state_->items.front()));
    state_->items.pop_front();
    return item;
  }

  // True once every sender is gone (items may still be queued).
  [[nodiscard]] bool closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->senders == 0;
  }

private:
  std::shared_ptr<reply_queue_detail::State<T>> state_;
};

// A queue holding at most `capacity` items (at least 1), with its one sender and its
// receiver.
template <class T>
[[nodiscard]] std::pair<ReplySender<T>, ReplyReceiver<T>>
make_reply_queue(boost::asio::any_io_executor executor, std::size_t capacity) {
  auto state = std::make_shared<reply_queue_detail::State<T>>(std::move(executor), capacity);
  return {ReplySender<T>(state), ReplyReceiver<T>(state)};
}

} // namespace kestrum
