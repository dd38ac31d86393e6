#pragma once

// A steady-clock duration in milliseconds, as the benches print their times.

#include <chrono>

namespace kestrum::bench {

inline double millis(std::chrono::steady_clock::duration elapsed) {
  return std::chrono::duration<double, std::milli>(elapsed).count();
}

} // namespace kestrum::bench
