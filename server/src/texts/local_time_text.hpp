#pragma once

// Local date and time in user-visible texts, in the host's local time zone (the C
// library's conversion: TZ, else /etc/localtime). Thread-safe; never fail: an instant
// that cannot be converted is written as its decimal Unix seconds.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace kestrum {

// "yyyy/mm/dd hh:mm:ss" in local time, or the decimal seconds when `unix_seconds` is
// beyond what a 64-bit count of 100-nanosecond ticks since 1601 can hold or the local
// time cannot be obtained.
[[nodiscard]] std::string format_local_datetime(std::uint64_t unix_seconds);

// ("yyyy/mm/dd", "hh:mm:ss") in local time; on failure (decimal seconds, "").
[[nodiscard]] std::pair<std::string, std::string>
format_local_date_and_time(std::uint64_t unix_seconds);

// The offset of local time from UTC at an instant.
struct UtcOffset {
  bool negative = false; // west of UTC
  std::uint8_t hours = 0;
  std::uint8_t minutes = 0;
  std::uint8_t seconds = 0;

  friend bool operator==(const UtcOffset&, const UtcOffset&) = default;
};

// The offset at `unix_seconds` for instants in the years 1 to 9999 when it is within
// +-25:59:59; none otherwise or when the conversion fails.
[[nodiscard]] std::optional<UtcOffset> local_utc_offset_at(std::int64_t unix_seconds);

} // namespace kestrum
