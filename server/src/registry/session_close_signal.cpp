/*
 * Sender and receiver share one State: raising sets its flag and rings the attached bell, while
 * the receiver's end clears `observed`, after which raising does nothing.
 */
#include "registry/session_close_signal.hpp"

namespace kestrum {

bool CloseSignalSender::raise() const noexcept {
  if (!state_ || !state_->observed.load(std::memory_order_acquire)) {
    return false;
  }
  // Stored before the ring, so a session woken by the bell finds the flag set.
  state_->raised.store(true, std::memory_order_release);
  state_->wake.ring();
  return true;
}

bool CloseSignalSender::has_receiver() const noexcept {
  return state_ && state_->observed.load(std::memory_order_acquire);
}

bool CloseSignalSender::is_raised() const noexcept {
  return state_ && state_->raised.load(std::memory_order_acquire);
}

CloseSignalReceiver& CloseSignalReceiver::operator=(CloseSignalReceiver&& other) noexcept {
  if (this != &other) {
    // The signal held until now loses its receiver here, just as in the destructor.
    if (state_) {
      state_->observed.store(false, std::memory_order_release);
      state_->wake.set(nullptr);
    }
    state_ = std::move(other.state_);
  }
  return *this;
}

CloseSignalReceiver::~CloseSignalReceiver() {
  if (state_) {
    state_->observed.store(false, std::memory_order_release);
    state_->wake.set(nullptr);
  }
}

void CloseSignalReceiver::attach(std::shared_ptr<WakeBell> bell) const {
  if (!state_) {
    return;
  }
  // The bell goes in before the flag is read: a raise in between is caught by its own ring or by
  // this check. The other order could miss it.
  state_->wake.set(std::move(bell));
  if (state_->raised.load(std::memory_order_acquire)) {
    state_->wake.ring();
  }
}

bool CloseSignalReceiver::is_raised() const noexcept {
  return state_ && state_->raised.load(std::memory_order_acquire);
}

std::pair<CloseSignalSender, CloseSignalReceiver> make_close_signal() {
  auto state = std::make_shared<close_signal_detail::State>();
  return {CloseSignalSender(state), CloseSignalReceiver(state)};
}

} // namespace kestrum
