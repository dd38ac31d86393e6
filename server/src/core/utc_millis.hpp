#pragma once

// Millisecond times as UTC text: "YYYY-MM-DDTHH:MM:SS.mmmZ", every part zero-padded to
// its width, for the times the link side, the points store and the operation log
// exchange and store. Pure and thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrum {

// The first millisecond of the year 0000 and the last of the year 9999: the range of
// times the four-digit year can hold.
inline constexpr std::int64_t kFirstUtcMillis = -62167219200000;
inline constexpr std::int64_t kLastUtcMillis = 253402300799999;

// The text of `millis` milliseconds after 1970-01-01T00:00:00.000Z (negative: before
// it; -1 is 1969-12-31T23:59:59.999Z); none outside [kFirstUtcMillis, kLastUtcMillis].
// Always 24 characters.
[[nodiscard]] std::optional<std::string> format_utc_millis(std::int64_t millis);

// Seconds after 1970 as "YYYY-MM-DDTHH:MM:SSZ" (the text above without its fraction); a
// time outside the four-digit years is written as the nearest one they hold.
[[nodiscard]] std::string utc_seconds_text(std::int64_t unix_seconds);

// The milliseconds of exactly such a text (24 characters, a valid calendar date and
// time); none for anything else.
[[nodiscard]] std::optional<std::int64_t> parse_utc_millis(std::string_view text);

} // namespace kestrum
