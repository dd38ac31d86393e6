#pragma once

// PortCheckLimiter: the one limiter of the provider's port checks, shared by every caller
// for the life of the service (the administration's port verification, the router
// mapping's checks and the link's IPv6 check): at most 10 checks in any 600 seconds.
//
// A mutex over the instants of recent checks. try_acquire drops the instants that are
// 600 s old or older and grants a slot while fewer than 10 remain; exhaust (after the
// provider answered 429) fills the queue up to 10 with the current instant, keeping
// what it holds, so checks resume once the oldest held instants are 600 s old. Both read
// the clock before taking the lock; an instant's age never counts below zero. The clock
// is steady_clock unless a test hands one of its own. Thread-safe.

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>

namespace kestrum {

class PortCheckLimiter {
public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::size_t kChecksPerWindow = 10;
  static constexpr std::chrono::seconds kWindow{600};

  explicit PortCheckLimiter(Clock clock = [] { return std::chrono::steady_clock::now(); })
      : clock_(std::move(clock)) {}

  // A slot now, or false when the window is full.
  [[nodiscard]] bool try_acquire();
  // No slot for the next 600 s (past the instants already held).
  void exhaust();

private:
  Clock clock_;
  std::mutex mutex_;
  std::deque<std::chrono::steady_clock::time_point> granted_;
};

} // namespace kestrum
