#pragma once

// Millisecond times as UTC text: "YYYY-MM-DDTHH:MM:SS.mmmZ", every part zero-padded to
// its width, for the times the link side and the points store exchange and store.
// Pure and thread-safe.

#include <cstdint>
#include <optional>
#include <string>

namespace kestrum {

// The last millisecond of the year 9999, the latest time the text can hold.
inline constexpr std::int64_t kLastUtcMillis = 253402300799999;

// The text of `millis` milliseconds after 1970-01-01T00:00:00.000Z; none for a negative
// value or one after kLastUtcMillis.
[[nodiscard]] std::optional<std::string> format_utc_millis(std::int64_t millis);

} // namespace kestrum
