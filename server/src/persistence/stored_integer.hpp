#pragma once

// The largest unsigned value an INTEGER column holds (SQLite integers are signed 64-bit):
// a larger count or revision is refused before it is stored, never wrapped.

#include <cstdint>
#include <limits>

namespace kestrum {

inline constexpr std::uint64_t kLargestStoredInteger =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

} // namespace kestrum
