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
//
// A task that waits on several sources subscribes with its own bell: the watch rings
// that bell at every change (and when the watch goes), and the task looks with poll(),
// which costs one atomic read while nothing changed.

#include <atomic>
#include <concepts>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async/wake_bell.hpp"

namespace kestrum {

namespace watch_detail {

template <class T>
struct State {
  explicit State(T initial) : value(std::move(initial)) {}
  std::mutex mutex;
  T value;
  // Raised under the lock at every change; read without it to see that nothing changed.
  std::atomic<std::uint64_t> version{0};
  std::atomic<bool> gone{false};
  std::vector<std::weak_ptr<WakeBell>> bells;
  // The size of `bells` after the last sweep of expired entries; the next sweep waits
  // until the list has doubled, so subscribing costs constant time on average however
  // many subscriptions a value has.
  std::size_t swept_size = 0;
};

} // namespace watch_detail

template <class T>
class WatchSubscription;

// What a subscription's poll found.
enum class WatchPoll : std::uint8_t {
  Unchanged, // as last seen
  Changed,   // changed since last seen (now seen)
  Gone,      // the watch has been destroyed
};

template <class T>
class WatchValue {
public:
  explicit WatchValue(T initial)
      : state_(std::make_shared<watch_detail::State<T>>(std::move(initial))) {}
  WatchValue(const WatchValue&) = delete;
  WatchValue& operator=(const WatchValue&) = delete;
  ~WatchValue() {
    state_->gone.store(true, std::memory_order_release);
    ring_all();
  }

  [[nodiscard]] T get() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  // What `look` makes of the current value, read in place under the value's lock instead
  // of a copy of the whole: `look` must be short and must not touch this watch.
  template <class Look>
  [[nodiscard]] auto read(Look&& look) const {
    std::lock_guard lock(state_->mutex);
    return std::forward<Look>(look)(std::as_const(state_->value));
  }

  // A count that rises at every change; equal counts mean an unchanged value. Lock-free.
  [[nodiscard]] std::uint64_t version() const noexcept {
    return state_->version.load(std::memory_order_acquire);
  }

  void set(T value) {
    {
      std::lock_guard lock(state_->mutex);
      state_->value = std::move(value);
      state_->version.fetch_add(1, std::memory_order_release);
    }
    ring_all();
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
      state_->version.fetch_add(1, std::memory_order_release);
    }
    ring_all();
    return true;
  }

  // A subscription that has seen the current value; it wakes on later changes.
  [[nodiscard]] WatchSubscription<T> subscribe(boost::asio::any_io_executor executor) {
    return subscribe_with(std::make_shared<WakeBell>(std::move(executor)));
  }

  // The same, ringing `bell` (which the subscriber may share with other sources).
  [[nodiscard]] WatchSubscription<T> subscribe_with(std::shared_ptr<WakeBell> bell) {
    std::uint64_t seen = 0;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->bells.size() >= 2 * state_->swept_size) {
        std::erase_if(state_->bells, [](const auto& weak) { return weak.expired(); });
        state_->swept_size = state_->bells.size();
      }
      state_->bells.push_back(bell);
      seen = state_->version.load(std::memory_order_relaxed);
    }
    return WatchSubscription<T>(state_, std::move(bell), seen);
  }

private:
  void ring_all() {
    std::vector<std::shared_ptr<WakeBell>> live;
    {
      std::lock_guard lock(state_->mutex);
      live.reserve(state_->bells.size());
      for (const auto& weak : state_->bells) {
        if (auto bell = weak.lock()) {
          live.push_back(std::move(bell));
        }
      }
    }
    // Rung outside the lock; a bell that already holds a ring keeps just that one.
    for (const auto& bell : live) {
      bell->ring();
    }
  }

  std::shared_ptr<watch_detail::State<T>> state_;
};

template <class T>
class WatchSubscription {
public:
  WatchSubscription(std::shared_ptr<watch_detail::State<T>> state, std::shared_ptr<WakeBell> bell,
                    std::uint64_t seen)
      : state_(std::move(state)), bell_(std::move(bell)), seen_(seen) {}

  // Waits until the value differs from the one this subscription last saw; true then,
  // false when the watch is gone (or the wait was cancelled).
  boost::asio::awaitable<bool> changed() {
    for (;;) {
      const WatchPoll look = poll();
      if (look != WatchPoll::Unchanged) {
        co_return look == WatchPoll::Changed;
      }
      const boost::system::error_code error = co_await bell_->wait_code();
      if (error) {
        co_return false;
      }
    }
  }

  // Looks without waiting; Changed marks the change seen.
  WatchPoll poll() {
    const std::uint64_t version = state_->version.load(std::memory_order_acquire);
    if (version != seen_) {
      seen_ = version;
      return WatchPoll::Changed;
    }
    if (state_->gone.load(std::memory_order_acquire)) {
      return WatchPoll::Gone;
    }
    return WatchPoll::Unchanged;
  }

  // The current value, marking it seen.
  [[nodiscard]] T current() {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version.load(std::memory_order_relaxed);
    return state_->value;
  }

private:
  std::shared_ptr<watch_detail::State<T>> state_;
  std::shared_ptr<WakeBell> bell_;
  std::uint64_t seen_;
};

// Waits until `flag` holds true (at once when it already does), or until the watch is
// gone: the wait of a task that runs until a stop or shutdown flag is raised.
[[nodiscard]] boost::asio::awaitable<void> wait_until_true(std::shared_ptr<WatchValue<bool>> flag);

} // namespace kestrum
