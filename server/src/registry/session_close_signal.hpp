#pragma once

// The close signal of a client session: a boolean that starts false and that any task
// may raise to tell the session to close (a link collision, a kill, an outbox that
// overflowed). The session driver owns the one receiver; the session registry keeps a
// sender in the session's record, and snapshots and recipient lists copy it.
//
// Once raised the signal stays raised. Senders are cheap copies sharing one signal;
// the receiver is move-only and the signal counts as observed while it exists. Raising
// rings the bell the receiver attached, so a session sees the signal at once.
// Thread-safe: the flags are atomics; the bell's handle sits behind a spin flag.

#include <atomic>
#include <memory>
#include <utility>

#include "async/wake_slot.hpp"

namespace kestrum {

namespace close_signal_detail {
struct State {
  std::atomic<bool> raised{false};
  std::atomic<bool> observed{true};
  WakeSlot wake;
};
} // namespace close_signal_detail

class CloseSignalReceiver;

class CloseSignalSender {
public:
  // An empty sender: raising it reaches nobody.
  CloseSignalSender() = default;

  // Raises the signal. False when no receiver observes it any more (the session has
  // ended), in which case raising changed nothing that anyone will see.
  bool raise() const noexcept;
  // Whether the session still observes the signal.
  [[nodiscard]] bool has_receiver() const noexcept;
  // Whether the signal has been raised.
  [[nodiscard]] bool is_raised() const noexcept;
  // Whether both name the same signal (or both are empty).
  [[nodiscard]] bool same_signal(const CloseSignalSender& other) const noexcept {
    return state_ == other.state_;
  }

private:
  friend std::pair<CloseSignalSender, CloseSignalReceiver> make_close_signal();
  explicit CloseSignalSender(std::shared_ptr<close_signal_detail::State> state)
      : state_(std::move(state)) {}
  std::shared_ptr<close_signal_detail::State> state_;
};

class CloseSignalReceiver {
public:
  CloseSignalReceiver(CloseSignalReceiver&&) noexcept = default;
  CloseSignalReceiver& operator=(CloseSignalReceiver&& other) noexcept;
  CloseSignalReceiver(const CloseSignalReceiver&) = delete;
  CloseSignalReceiver& operator=(const CloseSignalReceiver&) = delete;
  // Ends the observation: senders see no receiver from then on.
  ~CloseSignalReceiver();

  [[nodiscard]] bool is_raised() const noexcept;
  // Rings `bell` when the signal is raised (at once when it already is).
  void attach(std::shared_ptr<WakeBell> bell) const;

private:
  friend std::pair<CloseSignalSender, CloseSignalReceiver> make_close_signal();
  explicit CloseSignalReceiver(std::shared_ptr<close_signal_detail::State> state)
      : state_(std::move(state)) {}
  std::shared_ptr<close_signal_detail::State> state_;
};

// A new signal, not raised, with its one receiver.
[[nodiscard]] std::pair<CloseSignalSender, CloseSignalReceiver> make_close_signal();

} // namespace kestrum
