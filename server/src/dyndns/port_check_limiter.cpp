/*
 * Keeps the sliding window as a queue of grant instants: expiry looks only at the front, and
 * exhaust closes the window by filling the queue with extra instants.
 */
#include "dyndns/port_check_limiter.hpp"

namespace kestrum {

bool PortCheckLimiter::try_acquire() {
  const auto now = clock_();
  const std::lock_guard lock(mutex_);
  while (!granted_.empty() && now > granted_.front() && now - granted_.front() >= kWindow) {
    granted_.pop_front();
  }
  if (granted_.size() >= kChecksPerWindow) {
    return false;
  }
  granted_.push_back(now);
  return true;
}

void PortCheckLimiter::exhaust() {
  const auto now = clock_();
  const std::lock_guard lock(mutex_);
  while (granted_.size() < kChecksPerWindow) {
    granted_.push_back(now);
  }
}

} // namespace kestrum
