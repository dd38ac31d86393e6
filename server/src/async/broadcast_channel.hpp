#pragma once

// BroadcastChannel<T>: one stream of values that any number of subscribers read, each at
// its own pace, with a fixed memory bound.
//
// The channel keeps at most `capacity` values that some subscriber has not taken yet.
// A subscriber that falls further behind does not hold the publishers up: the oldest
// values are dropped, and its next receive reports how many it missed (Lagged) before it
// goes on with the oldest value still kept. A subscriber sees only values published
// after it subscribed; a value published while nobody is subscribed is dropped.
//
// publish() never waits. A subscriber's recv() waits for the next value; try_recv()
// looks without waiting. Once the channel itself is destroyed its subscribers take what
// is left and then receive Closed. Thread-safe: one short lock per publish or receive;
// each subscriber belongs to one task. Values are copied to each subscriber.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async/watch_value.hpp"

namespace kestrum {

namespace broadcast_detail {

template <class T>
struct State {
  explicit State(std::size_t kept) : capacity(kept == 0 ? 1 : kept) {}
  const std::size_t capacity;
  std::mutex mutex;
  std::deque<T> values;         // the newest `capacity` values at most
  std::uint64_t first_seq = 0;  // the sequence number of values.front()
  std::size_t subscribers = 0;
  bool closed = false;
};

} // namespace broadcast_detail

// What one receive found.
template <class T>
struct BroadcastReceived {
  enum class Kind : std::uint8_t {
    Value,  // `value` holds the next value
    Lagged, // `missed` values were dropped before this subscriber took them
    Empty,  // nothing new yet (try_recv only)
    Closed, // the channel is gone and everything was taken
  };
  Kind kind = Kind::Empty;
  std::optional<T> value;
  std::uint64_t missed = 0;
};

template <class T>
class BroadcastSubscriber;

template <class T>
class BroadcastChannel {
public:
  explicit BroadcastChannel(std::size_t capacity)
      : state_(std::make_shared<broadcast_detail::State<T>>(capacity)) {}
  BroadcastChannel(const BroadcastChannel&) = delete;
  BroadcastChannel& operator=(const BroadcastChannel&) = delete;
  // Subscribers are woken by the destruction of `published_`, which follows.
  ~BroadcastChannel() {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
  }

  [[nodiscard]] std::size_t capacity() const noexcept { return state_->capacity; }

  // Hands `value` to every current subscriber; the number of them (0: dropped).
  std::size_t publish(T value) {
    std::size_t reached = 0;
    std::uint64_t published = 0;
    {
      std::lock_guard lock(state_->mutex);
      reached = state_->subscribers;
      if (reached == 0) {
        state_->first_seq += state_->values.size() + 1;
        state_->values.clear();
        return 0;
      }
      state_->values.push_back(std::move(value));
      if (state_->values.size() > state_->capacity) {
        state_->values.pop_front();
        ++state_->first_seq;
      }
      published = state_->first_seq + state_->values.size();
    }
    published_.set(published);
    return reached;
  }

  // A subscriber that receives the values published from now on, woken on `executor`.
  [[nodiscard]] BroadcastSubscriber<T> subscribe(boost::asio::any_io_executor executor) {
    return subscribe_with(std::make_shared<WakeBell>(std::move(executor)));
  }

  // The same, ringing `bell` (which the subscriber may share with other sources) at
  // every publish.
  [[nodiscard]] BroadcastSubscriber<T> subscribe_with(std::shared_ptr<WakeBell> bell) {
    WatchSubscription<std::uint64_t> wake = published_.subscribe_with(std::move(bell));
    std::uint64_t next = 0;
    {
      std::lock_guard lock(state_->mutex);
      ++state_->subscribers;
      next = state_->first_seq + state_->values.size();
    }
    return BroadcastSubscriber<T>(state_, std::move(wake), next);
  }

  [[nodiscard]] std::size_t subscriber_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->subscribers;
  }

private:
  std::shared_ptr<broadcast_detail::State<T>> state_;
  // Counts what was published; its change (and its end) wakes the subscribers.
  WatchValue<std::uint64_t> published_{0};
};

// One subscriber's position in the stream. Move-only; dropping it unsubscribes.
template <class T>
class BroadcastSubscriber {
public:
  BroadcastSubscriber(std::shared_ptr<broadcast_detail::State<T>> state,
                      WatchSubscription<std::uint64_t> wake, std::uint64_t next)
      : state_(std::move(state)), wake_(std::move(wake)), next_(next) {}
  BroadcastSubscriber(BroadcastSubscriber&&) noexcept = default;
  BroadcastSubscriber& operator=(BroadcastSubscriber&&) = delete;
  BroadcastSubscriber(const BroadcastSubscriber&) = delete;
  BroadcastSubscriber& operator=(const BroadcastSubscriber&) = delete;
  ~BroadcastSubscriber() {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      --state_->subscribers;
    }
  }

  // The next value, a lag report, Empty or Closed, without waiting.
  [[nodiscard]] BroadcastReceived<T> try_recv() {
    using Kind = typename BroadcastReceived<T>::Kind;
    std::lock_guard lock(state_->mutex);
    if (next_ < state_->first_seq) {
      const std::uint64_t missed = state_->first_seq - next_;
      next_ = state_->first_seq;
      return {Kind::Lagged, std::nullopt, missed};
    }
    const std::uint64_t offset = next_ - state_->first_seq;
    if (offset < state_->values.size()) {
      ++next_;
      return {Kind::Value, state_->values[static_cast<std::size_t>(offset)], 0};
    }
    return {state_->closed ? Kind::Closed : Kind::Empty, std::nullopt, 0};
  }

  // The next value or lag report, waiting while there is none; Closed once the channel
  // is gone (or the wait was cancelled).
  boost::asio::awaitable<BroadcastReceived<T>> recv() {
    for (;;) {
      BroadcastReceived<T> received = try_recv();
      if (received.kind != BroadcastReceived<T>::Kind::Empty) {
        co_return received;
      }
      const bool woken = co_await wake_.changed();
      if (!woken) {
        // The channel is gone (or the wait was cancelled): what is left, then Closed.
        received = try_recv();
        if (received.kind == BroadcastReceived<T>::Kind::Empty) {
          received.kind = BroadcastReceived<T>::Kind::Closed;
        }
        co_return received;
      }
    }
  }

private:
  std::shared_ptr<broadcast_detail::State<T>> state_;
  WatchSubscription<std::uint64_t> wake_;
  std::uint64_t next_;
};

} // namespace kestrum
