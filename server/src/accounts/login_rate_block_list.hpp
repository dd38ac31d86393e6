#pragma once

// The login-rate block list: client addresses that may not start another login in the
// current one-minute window. The login side adds addresses; every login check asks
// `is_login_rate_blocked`. The list is emptied lazily: the first look at it after a
// window has ended empties it and moves the window on by whole minutes, so the windows
// stay aligned to the list's start however rarely it is used.
//
// An IPv4-mapped IPv6 address (::ffff:a.b.c.d) is the IPv4 address a.b.c.d here, both
// when it is added and when it is looked up, so a client is the same client whichever
// socket family it arrived on.
//
// Thread-safe: one lock guards the list and is held only for the look-up or insertion
// itself. Windows use the monotonic clock, so changing the wall clock moves nothing.

#include <chrono>
#include <mutex>
#include <vector>

#include "core/network_address.hpp"

namespace kestrum {

class LoginRateBlockList {
public:
  using Clock = std::chrono::steady_clock;

  // An empty list whose first window starts at `window_start`.
  explicit LoginRateBlockList(Clock::time_point window_start = Clock::now());

  LoginRateBlockList(const LoginRateBlockList&) = delete;
  LoginRateBlockList& operator=(const LoginRateBlockList&) = delete;

  // Blocks `address` for the rest of the window in force at `now`.
  void insert(const IpAddress& address, Clock::time_point now = Clock::now());

  // Whether `address` is blocked in the window in force at `now`.
  [[nodiscard]] bool contains(const IpAddress& address, Clock::time_point now);

  // A copy of the addresses of the window in force at `now` (a window of 60 seconds or
  // more is emptied and moved on first, as for any other use), in insertion order.
  [[nodiscard]] std::vector<IpAddress> recent_addresses(Clock::time_point now = Clock::now());

private:
  // With the lock held: empties the list when 60 seconds or more have passed since the
  // window start.
  void roll_window(Clock::time_point now);

  std::mutex mutex_;
  Clock::time_point window_start_;
  std::vector<IpAddress> entries_;
};

// Whether `address` is on the list in the window in force at `now`. When not `enabled`,
// false without touching the list (its window does not move either).
[[nodiscard]] bool
is_login_rate_blocked(LoginRateBlockList& list, const IpAddress& address, bool enabled,
                      LoginRateBlockList::Clock::time_point now = LoginRateBlockList::Clock::now());

} // namespace kestrum
