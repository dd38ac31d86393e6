#pragma once

// Arithmetic for running counts (share totals, transfer figures, outbox bytes, traffic
// counters, queue sizes): a sum or a product stops at the largest uint64 instead of
// wrapping round to a small number, and a difference stops at zero instead of wrapping
// round to a huge one. Pure functions.

#include <cstdint>
#include <limits>

namespace kestrum {

[[nodiscard]] constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  return b > max - a ? max : a + b;
}

[[nodiscard]] constexpr std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) noexcept {
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  return b != 0 && a > max / b ? max : a * b;
}

[[nodiscard]] constexpr std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) noexcept {
  return a > b ? a - b : 0;
}

} // namespace kestrum
