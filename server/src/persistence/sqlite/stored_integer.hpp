#pragma once

// What an INTEGER column holds. Counts and revisions: the largest unsigned value fits
// (SQLite integers are signed 64-bit), so a larger one is refused before it is stored,
// never wrapped. Flags: 0 or 1, the only values this server writes; a row holding any
// other is not one of its own, and each store answers it with its invalid-row error.

#include <cstdint>
#include <limits>
#include <optional>

namespace kestrum {

inline constexpr std::uint64_t kLargestStoredInteger =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// A flag column's value; none when it is neither 0 nor 1.
[[nodiscard]] constexpr std::optional<bool> stored_flag(std::int64_t stored) noexcept {
  if (stored != 0 && stored != 1) {
    return std::nullopt;
  }
  return stored == 1;
}

// What a flag column stores for `value`: 1 or 0.
[[nodiscard]] constexpr std::int64_t flag_column(bool value) noexcept { return value ? 1 : 0; }

} // namespace kestrum
