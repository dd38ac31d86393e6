#pragma once

// BoundedQueue<T>: a multi-producer, multi-consumer queue of fixed capacity between
// asynchronous tasks (or from plain threads into a task).
//
// Producers use try_push, which never waits: a full queue refuses the item and the
// producer logs and drops it (or closes the peer that overflowed it), so no queue in the
// server grows without limit. push() waits for room and exists for the few producers
// that are themselves flow-controlled. Consumers co_await pop(); after close() the
// queue hands out nothing more and pop() returns none, also to a consumer already
// waiting. Items still queued at close() are discarded. A push() waiting for room when
// the queue closes returns false (its item dropped), so a producer blocked on a queue
// whose consumer went away always ends. Thread-safe.
//
// Once the queue's execution context has begun shutting down, every operation that
// could complete a waiter refuses instead: the context abandons waiting operations
// without telling the channel, so an item handed to a receiver that had been waiting
// would reach freed memory. Destructors of objects torn down with the context (a
// coroutine frame that held the last reference to a producer) may still push safely.

#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace kestrum {

namespace detail {

// Raised when its execution context starts shutting down. A context shuts its services
// down newest first, and every queue registers this one after constructing its channel,
// so the flag is up before the channel service abandons its waiters.
class QueueShutdownMarker final : public boost::asio::execution_context::service {
public:
  using key_type = QueueShutdownMarker;
  static inline boost::asio::execution_context::id id;

  explicit QueueShutdownMarker(boost::asio::execution_context& context)
      : boost::asio::execution_context::service(context) {}

  [[nodiscard]] bool shut_down() const noexcept { return shut_down_.load(std::memory_order_acquire); }

private:
  void shutdown() override { shut_down_.store(true, std::memory_order_release); }

  std::atomic<bool> shut_down_{false};
};

} // namespace detail

template <class T>
class BoundedQueue {
public:
  BoundedQueue(boost::asio::any_io_executor executor, std::size_t capacity)
      : channel_(std::move(executor), capacity == 0 ? 1 : capacity),
        shutdown_marker_(&boost::asio::use_service<detail::QueueShutdownMarker>(
            boost::asio::query(channel_.get_executor(), boost::asio::execution::context))) {}

  // Adds the item when there is room; false when the queue is full or closed.
  [[nodiscard]] bool try_push(T item) {
    return !shutdown_marker_->shut_down() &&
           channel_.try_send(boost::system::error_code{}, std::move(item));
  }

  // The same, but `item` is moved from only when it was queued: on false the caller
  // still holds it unchanged.
  [[nodiscard]] bool try_push_or_keep(T& item) {
    return !shutdown_marker_->shut_down() &&
           channel_.try_send(boost::system::error_code{}, std::move(item));
  }

  // Waits for room; false when the queue is (or becomes) closed, and when the wait is
  // cancelled. On false the item is dropped.
  boost::asio::awaitable<bool> push(T item) {
    // The send is started under push_mutex_, so close() (which takes it too) sees every
    // waiting send it must end, and a send started after close() meets a closed channel.
    // The channel posts every completion, so nothing runs under the lock.
    auto start_send = [this, &item](auto handler) {
      std::lock_guard lock(push_mutex_);
      channel_.async_send(boost::system::error_code{}, std::move(item), std::move(handler));
    };
    auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
    auto [error] =
        co_await boost::asio::async_initiate<decltype(token), void(boost::system::error_code)>(
            start_send, token);
    co_return !error;
  }

  // The next item, waiting for one; none once the queue is closed.
  boost::asio::awaitable<std::optional<T>> pop() {
    auto [error, item] =
        co_await channel_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (error) {
      co_return std::nullopt;
    }
    co_return std::optional<T>(std::move(item));
  }

  // Takes an item if one is ready, without waiting.
  [[nodiscard]] std::optional<T> try_pop() {
    std::optional<T> out;
    if (shutdown_marker_->shut_down()) {
      return out;
    }
    channel_.try_receive([&out](boost::system::error_code error, T item) {
      if (!error) {
        out.emplace(std::move(item));
      }
    });
    return out;
  }

  // The channel's own close() wakes only waiting receivers, and once closed it can no
  // longer cancel a waiting send safely (its cancel then takes every waiter for a
  // receiver). So the waiting sends are cancelled first -- they complete with an error
  // and push() returns false -- and the channel is closed under the same lock, before
  // another send can start waiting. Cancelling touches no queued item; a receiver
  // waiting on an empty queue is woken with an error, which close() would do anyway.
  void close() {
    std::lock_guard lock(push_mutex_);
    channel_.cancel();
    channel_.close();
  }
  [[nodiscard]] bool is_open() const { return channel_.is_open(); }

private:
  std::mutex push_mutex_; // orders starting a waiting send against close()
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code, T)> channel_;
  const detail::QueueShutdownMarker* shutdown_marker_; // declared after channel_: see the marker
};

} // namespace kestrum
