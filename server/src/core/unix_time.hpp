#pragma once

// The wall clock as whole seconds since 1970-01-01 00:00:00 UTC.

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>

namespace kestrum {

// None when the system clock reads a time before 1970.
[[nodiscard]] inline std::optional<std::uint64_t> unix_now() noexcept {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  if (seconds < 0) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(seconds);
}

// Whole seconds since 1970 of `time`: 0 for a time before 1970, and the largest signed
// 64-bit value for one beyond it.
template <class Duration>
[[nodiscard]] constexpr std::int64_t
unix_secs_of(std::chrono::time_point<std::chrono::system_clock, Duration> time) noexcept {
  using Rep = typename Duration::rep;
  const auto since = time.time_since_epoch();
  if (since < Duration::zero()) {
    return 0;
  }
  // Counted in the clock's own representation, so a wide one cannot overflow here.
  const Rep seconds = std::chrono::floor<std::chrono::duration<Rep>>(since).count();
  constexpr auto kLargest = std::numeric_limits<std::int64_t>::max();
  if constexpr (!std::numeric_limits<Rep>::is_integer || std::numeric_limits<Rep>::digits > 63) {
    if (seconds >= static_cast<Rep>(kLargest)) {
      return kLargest;
    }
  }
  return static_cast<std::int64_t>(seconds);
}

// The system clock in whole Unix seconds, as unix_secs_of reads it.
[[nodiscard]] inline std::int64_t unix_time_now_secs() noexcept {
  return unix_secs_of(std::chrono::system_clock::now());
}

// The same as an unsigned figure, for the callers that keep Unix seconds unsigned.
[[nodiscard]] inline std::uint64_t unix_seconds_now() noexcept {
  return static_cast<std::uint64_t>(unix_time_now_secs());
}

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar (month 1..12), for
// any year whose day count fits 64 bits (callers bound the years first).
[[nodiscard]] constexpr std::int64_t days_from_civil(std::int64_t year, unsigned month,
                                                     unsigned day) noexcept {
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto year_of_era = static_cast<std::uint64_t>(year - era * 400);
  const std::uint64_t day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const std::uint64_t day_of_era =
      year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + static_cast<std::int64_t>(day_of_era) - 719468;
}

} // namespace kestrum
