#pragma once

// One-shot replies: a request carries a OneShotSender<T>; the requester co_awaits the
// matching OneShotReceiver<T>. The receiver gets the value, or none when the sender was
// destroyed without sending (the serving task ended: the caller treats that as its
// "actor closed" error). At most one value is ever sent; a second send is refused.
// The two ends may live on different threads.
//
// A requester that waits on several things at once attaches its bell (attach) and looks
// with try_take after each wake-up: the send, or the sender going unsent, rings it. One
// allocation per pair (the shared state); nothing is allocated to send or to take.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "async/wake_bell.hpp"
#include "async/wake_slot.hpp"

namespace kestrum {

namespace one_shot_detail {
template <class T>
struct State {
  std::mutex mutex;
  std::optional<T> value;
  bool sender_done = false;   // sent, or the sender went away unsent
  bool receiver_gone = false; // nobody will take a value any more
  WakeSlot wake;
};
} // namespace one_shot_detail

template <class T>
class OneShotSender {
public:
  explicit OneShotSender(std::shared_ptr<one_shot_detail::State<T>> state)
      : state_(std::move(state)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    if (this != &other) {
      abandon();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneShotSender(const OneShotSender&) = delete;
  OneShotSender& operator=(const OneShotSender&) = delete;
  ~OneShotSender() { abandon(); }

  // Delivers the value; false when it was already sent or the receiver is gone.
  bool send(T value) {
    if (!state_) {
      return false;
    }
    const std::shared_ptr<one_shot_detail::State<T>> state = std::move(state_);
    {
      std::lock_guard lock(state->mutex);
      if (state->sender_done || state->receiver_gone) {
        state->sender_done = true;
        return false;
      }
      state->value.emplace(std::move(value));
      state->sender_done = true;
    }
    state->wake.ring();
    return true;
  }

private:
  void abandon() noexcept {
    if (!state_) {
      return;
    }
    const std::shared_ptr<one_shot_detail::State<T>> state = std::move(state_);
    {
      std::lock_guard lock(state->mutex);
      if (state->sender_done) {
        return;
      }
      state->sender_done = true;
    }
    state->wake.ring();
  }

  std::shared_ptr<one_shot_detail::State<T>> state_;
};

// What a look at a one-shot found.
enum class OneShotState : std::uint8_t {
  Pending, // nothing yet
  Value,   // the value (taken by this look)
  Dropped, // the sender went away unsent (or the value was taken before)
};

template <class T>
class OneShotReceiver {
public:
  explicit OneShotReceiver(std::shared_ptr<one_shot_detail::State<T>> state)
      : state_(std::move(state)) {}
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneShotReceiver(const OneShotReceiver&) = delete;
  OneShotReceiver& operator=(const OneShotReceiver&) = delete;
  ~OneShotReceiver() { release(); }

  // Rings `bell` when the value arrives or the sender goes unsent (at once when that
  // has already happened).
  void attach(std::shared_ptr<WakeBell> bell) {
    state_->wake.set(std::move(bell));
    bool done = false;
    {
      std::lock_guard lock(state_->mutex);
      done = state_->sender_done;
    }
    if (done) {
      state_->wake.ring();
    }
  }

  // Looks without waiting: Value moves the value into `out`.
  OneShotState try_take(std::optional<T>& out) {
    std::lock_guard lock(state_->mutex);
    if (state_->value) {
      out.emplace(std::move(*state_->value));
      state_->value.reset();
      return OneShotState::Value;
    }
    return state_->sender_done ? OneShotState::Dropped : OneShotState::Pending;
  }

  // The value, or none when the sender went away without sending. A cancelled wait
  // also answers none.
  boost::asio::awaitable<std::optional<T>> wait() {
    const auto executor = co_await boost::asio::this_coro::executor;
    std::shared_ptr<WakeBell> bell;
    for (;;) {
      std::optional<T> value;
      const OneShotState state = try_take(value);
      if (state != OneShotState::Pending) {
        co_return value;
      }
      if (!bell) {
        bell = std::make_shared<WakeBell>(executor);
        attach(bell);
        continue;
      }
      const boost::system::error_code error = co_await bell->wait_code();
      if (error) {
        co_return std::nullopt;
      }
    }
  }

private:
  void release() noexcept {
    if (!state_) {
      return;
    }
    std::optional<T> unread; // destroyed outside the lock: it may carry work of its own
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_gone = true;
      unread = std::move(state_->value);
      state_->value.reset();
    }
    state_->wake.set(nullptr);
    state_.reset();
  }

  std::shared_ptr<one_shot_detail::State<T>> state_;
};

template <class T>
[[nodiscard]] std::pair<OneShotSender<T>, OneShotReceiver<T>>
make_one_shot(const boost::asio::any_io_executor& /*executor*/ = {}) {
  auto state = std::make_shared<one_shot_detail::State<T>>();
  return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

// Makes pair after pair for one owner, reusing the shared state of the pair before when
// both of its ends are gone: an owner that makes a pair for every item it handles (a
// session's inline events) then allocates once, not once an item. A state whose pair
// is still held anywhere is left to it and a new one is made. Not thread-safe: one
// owner makes the pairs; their ends may go anywhere, as any pair's may.
template <class T>
class OneShotRecycler {
public:
  [[nodiscard]] std::pair<OneShotSender<T>, OneShotReceiver<T>> make() {
    if (spare_ && spare_.use_count() == 1) {
      // Taking the lock orders this reset after the last use of the ends, which held it.
      std::lock_guard lock(spare_->mutex);
      spare_->value.reset();
      spare_->sender_done = false;
      spare_->receiver_gone = false;
    } else {
      spare_ = std::make_shared<one_shot_detail::State<T>>();
    }
    return {OneShotSender<T>(spare_), OneShotReceiver<T>(spare_)};
  }

private:
  std::shared_ptr<one_shot_detail::State<T>> spare_;
};

} // namespace kestrum
