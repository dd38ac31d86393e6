#pragma once

// The back-off of the session registry's cleanup retry worker (the worker itself is
// part of SessionRegistry, session_registry.hpp).
//
// A removal that fails again doubles its delay, up to 60 seconds, and waits that long
// give or take 10 %, never less than one second nor more than 60. The stored delay
// stays the undithered value, so the nominal delays after the first attempt (one second)
// are 2, 4, 8, 16, 32, 60, 60, ... seconds. Pure and thread-safe.

#include <chrono>
#include <cstdint>

namespace kestrum {

inline constexpr std::chrono::seconds kCleanupRetryFirstDelay{1};
inline constexpr std::chrono::seconds kCleanupRetryMaxDelay{60};

struct CleanupRetryBackoff {
  std::chrono::nanoseconds delay; // the new undithered delay
  std::chrono::milliseconds wait; // how long to wait before the next attempt

  friend bool operator==(const CleanupRetryBackoff&, const CleanupRetryBackoff&) = default;
};

// The back-off after a failed attempt that waited `delay`, with the random number
// `random16`: delay doubled and capped at 60 s (an overflow gives 60 s); with d the new
// delay in whole milliseconds, wait = d - d/10 + (random16 mod max(d/5, 1)) ms, clamped
// to [1000, 60000].
[[nodiscard]] CleanupRetryBackoff cleanup_retry_backoff(std::chrono::nanoseconds delay,
                                                        std::uint16_t random16) noexcept;

} // namespace kestrum
