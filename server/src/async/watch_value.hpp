#pragma once

// WatchValue<T>: a shared current value that tasks can read at any time and wait on
// for changes (live settings, the shutdown flag).
//
// set() replaces the value and wakes every subscription; a subscription's changed()
// completes once the value has changed since that subscription last looked, however
// many times it changed (intermediate values may be skipped; the latest is always
// seen). get() copies the current value under a short lock. A subscription's changed()
// returns false when the watch itself has been destroyed. Thread-safe; a subscription
// belongs to one task.

#include <concepts>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace kestrum {

namespace watch_detail {
using Bell = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

template <class T>
struct State {
  explicit State(T initial) : value(std::move(initial)) {}
  std::mutex mutex;
  T value;
  std::uint64_t version = 0;
  std::vector<std::weak_ptr<Bell>> bells;
  // The size of `bells` after the last sweep of expired entries; the next sweep waits
  // until the list has doubled, so subscribing costs constant time on average however
  // many subscriptions a value has.
  std::size_t swept_size = 0;
};
} // namespace watch_detail

template <class T>
class WatchSubscription;

template <class T>
class WatchValue {
public:
  explicit WatchValue(T initial)
      : state_(std::make_shared<watch_detail::State<T>>(std::move(initial))) {}
  WatchValue(const WatchValue&) = delete;
  WatchValue& operator=(const WatchValue&) = delete;
  ~WatchValue() { ring_all(/*closing=*/true); }

  [[nodiscard]] T get() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  void set(T value) {
    {
      std::lock_guard lock(state_->mutex);
      state_->value = std::move(value);
      ++state_->version;
    }
    ring_all(/*closing=*/false);
  }

  // Replaces the value only when `value` differs from the held one (compared under the
  // lock), then wakes every subscription; true then. An equal value changes nothing and
  // wakes nobody.
  bool set_if_changed(T value)
    requires std::equality_comparable<T>
  {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->value == value) {
        return false;
      }
      state_->value = std::move(value);
      ++state_->version;
    }
    ring_all(/*closing=*/false);
    return true;
  }

  // A subscription that has seen the current value; it wakes on later changes.
  [[nodiscard]] WatchSubscription<T> subscribe(boost::asio::any_io_executor executor) {
    auto bell = std::make_shared<watch_detail::Bell>(std::move(executor), 1);
    std::uint64_t seen = 0;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->bells.size() >= 2 * state_->swept_size) {
        std::erase_if(state_->bells, [](const auto& weak) { return weak.expired(); });
        state_->swept_size = state_->bells.size();
      }
      state_->bells.push_back(bell);
      seen = state_->version;
    }
    return WatchSubscription<T>(state_, std::move(bell), seen);
  }

private:
  void ring_all(bool closing) {
    std::vector<std::shared_ptr<watch_detail::Bell>> live;
    {
      std::lock_guard lock(state_->mutex);
      for (const auto& weak : state_->bells) {
        if (auto bell = weak.lock()) {
          live.push_back(std::move(bell));
        }
      }
    }
    // Rung outside the lock; a full bell already holds a pending wake-up.
    for (const auto& bell : live) {
      if (closing) {
        bell->close();
      } else {
        (void)bell->try_send(boost::system::error_code{});
      }
    }
  }

  std::shared_ptr<watch_detail::State<T>> state_;
};

template <class T>
class WatchSubscription {
public:
  WatchSubscription(std::shared_ptr<watch_detail::State<T>> state,
                    std::shared_ptr<watch_detail::Bell> bell, std::uint64_t seen)
      : state_(std::move(state)), bell_(std::move(bell)), seen_(seen) {}

  // Waits until the value differs from the one this subscription last saw; true then,
  // false when the watch is gone.
  boost::asio::awaitable<bool> changed() {
    for (;;) {
      {
        std::lock_guard lock(state_->mutex);
        if (state_->version != seen_) {
          seen_ = state_->version;
          co_return true;
        }
      }
      auto [error] = co_await bell_->async_receive(
          boost::asio::as_tuple(boost::asio::use_awaitable));
      if (error) {
        co_return false;
      }
    }
  }

  // The current value, marking it seen.
  [[nodiscard]] T current() {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
    return state_->value;
  }

private:
  std::shared_ptr<watch_detail::State<T>> state_;
  std::shared_ptr<watch_detail::Bell> bell_;
  std::uint64_t seen_;
};

} // namespace kestrum
