#pragma once

// The wall clock as whole seconds since 1970-01-01 00:00:00 UTC, and the dates of the
// proleptic Gregorian calendar as days since 1970-01-01 and back; and such a count of
// seconds as a date with its time of day.

#include <array>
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

// Whether `year` has a 29 February: every fourth year, but of the century years only
// every fourth one.
[[nodiscard]] constexpr bool is_leap_year(std::int64_t year) noexcept {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

// The number of days of `month` (1..12) in `year`.
[[nodiscard]] constexpr unsigned days_in_month(std::int64_t year, unsigned month) noexcept {
  constexpr std::array<unsigned, 12> kDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap_year(year) ? 29 : kDays[month - 1];
}

struct CalendarDate {
  std::int64_t year = 1970;
  unsigned month = 1; // 1..12
  unsigned day = 1;   // 1..31

  friend bool operator==(const CalendarDate&, const CalendarDate&) = default;
};

// The date `days` days after 1970-01-01 (before it when negative): the inverse of
// days_from_civil, for any count well inside 64 bits (callers bound it first).
[[nodiscard]] constexpr CalendarDate calendar_date(std::int64_t days) noexcept {
  // Counted in eras of 400 years from 0000-03-01, so that the leap day ends each year of
  // an era and the month lengths repeat from March.
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto day_of_era = static_cast<std::uint64_t>(days - era * 146097);
  const std::uint64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const std::uint64_t day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const std::uint64_t month_from_march = (5 * day_of_year + 2) / 153;
  CalendarDate date;
  date.day = static_cast<unsigned>(day_of_year - (153 * month_from_march + 2) / 5 + 1);
  date.month =
      static_cast<unsigned>(month_from_march < 10 ? month_from_march + 3 : month_from_march - 9);
  date.year = static_cast<std::int64_t>(year_of_era) + era * 400 + (date.month <= 2 ? 1 : 0);
  return date;
}

struct CalendarTime {
  CalendarDate date;
  unsigned hour = 0;   // 0..23
  unsigned minute = 0; // 0..59
  unsigned second = 0; // 0..59

  friend bool operator==(const CalendarTime&, const CalendarTime&) = default;
};

// The date and time of day `unix_seconds` seconds after 1970-01-01 00:00:00 (before it
// when negative: -1 is 1969-12-31 23:59:59), every day 86400 seconds long, for the
// counts whose days calendar_date takes (callers bound them first).
[[nodiscard]] constexpr CalendarTime calendar_time(std::int64_t unix_seconds) noexcept {
  std::int64_t days = unix_seconds / 86400;
  std::int64_t second_of_day = unix_seconds % 86400;
  if (second_of_day < 0) {
    second_of_day += 86400;
    --days;
  }
  return CalendarTime{calendar_date(days), static_cast<unsigned>(second_of_day / 3600),
                      static_cast<unsigned>(second_of_day / 60 % 60),
                      static_cast<unsigned>(second_of_day % 60)};
}

} // namespace kestrum
