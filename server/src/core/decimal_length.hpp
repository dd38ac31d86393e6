#pragma once

// How many characters a number takes in decimal, as std::to_string writes it: the frame
// builders size their pieces by it before the text exists. Pure functions.

#include <cstddef>
#include <cstdint>

namespace kestrum {

[[nodiscard]] constexpr std::size_t decimal_length(std::uint64_t value) noexcept {
  std::size_t digits = 1;
  while (value >= 10) {
    value /= 10;
    ++digits;
  }
  return digits;
}

// With the minus sign of a negative value; the most negative value has no positive twin,
// so its magnitude is taken without negating it.
[[nodiscard]] constexpr std::size_t signed_decimal_length(std::int64_t value) noexcept {
  if (value >= 0) {
    return decimal_length(static_cast<std::uint64_t>(value));
  }
  return 1 + decimal_length(static_cast<std::uint64_t>(-(value + 1)) + 1);
}

} // namespace kestrum
