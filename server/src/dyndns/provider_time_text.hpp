#pragma once

// The two time texts that provider answers carry.
//
// Retry-After (parse_retry_after), after trimming white space; a byte outside tab and
// 0x20..0x7E anywhere gives no wait:
//   delay     = ["+"] 1*DIGIT                       ; seconds, must fit u64
//   http-date = weekday ", " day SP month SP year SP time SP "GMT"
//               day 0..255 that exists in the month, month "Jan".."Dec" (exact case),
//               year i32, time = hour ":" minute ":" second [":" ...] (hour < 24,
//               minute and second < 60)
// A date gives the seconds from `now` until it, 0 when it is not later.
//
// Provider UTC timestamp (parse_utc_timestamp), after trimming white space:
//   YYYY-MM-DD "T" hh:mm:ss [anything] ( "Z" / "+00:00" ), longer than 19 characters;
//   only the first 19 characters are read (fractions are ignored).
//
// Pure and thread-safe.

#include <cstdint>
#include <optional>
#include <string_view>

namespace kestrum {

// The position of a three-letter month abbreviation ("Jan" 0 .. "Dec" 11), exact case.
[[nodiscard]] std::optional<unsigned> month_index(std::string_view text) noexcept;

[[nodiscard]] std::optional<std::uint64_t> parse_retry_after(std::string_view value,
                                                             std::int64_t now) noexcept;

[[nodiscard]] std::optional<std::int64_t> parse_utc_timestamp(std::string_view text) noexcept;

} // namespace kestrum
