/*
 * Formats Unix seconds as UTC text by integer arithmetic alone, and checks that the times of a ban
 * row can be written that way. Both use the same range test, so a row that passes has a banned
 * time and, unless it is 0, an expiry that format without error.
 */
#include "persistence/ban_times.hpp"

#include <fmt/format.h>

namespace kestrum {
namespace {

bool in_text_range(std::int64_t unix_seconds) noexcept {
  return unix_seconds >= kMinUtcTimestamp && unix_seconds <= kMaxUtcTimestamp;
}

// Division in C++ rounds towards zero, which would put times before 1970 on the wrong day: -1 /
// 86400 is 0, but the floor is -1.
std::int64_t floor_div(std::int64_t a, std::int64_t b) noexcept {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Days since 1970-01-01 to the proleptic Gregorian date, counted in 400-year eras
// starting on 0000-03-01 so that the leap day ends each era's year.
CivilDate civil_from_days(std::int64_t days) noexcept {
  // Day 0 becomes 719468, which is era 4, day 135080 of it, year 369 and day 306 of that year.
  // Month index 10 then gives January 1st.
  const std::int64_t shifted = days + 719468;
  const std::int64_t era = floor_div(shifted, 146097);
  const std::int64_t day_of_era = shifted - era * 146097;
  const std::int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const std::int64_t day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const std::int64_t month_index = (5 * day_of_year + 2) / 153; // 0 = March
  const auto day = static_cast<unsigned>(day_of_year - (153 * month_index + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(month_index < 10 ? month_index + 3 : month_index - 9);
  // January and February belong to the year that began the previous March, hence the extra one:
  // 369 + 1600 + 1 is 1970.
  const std::int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
  return CivilDate{year, month, day};
}

} // namespace

std::expected<std::string, AccountStoreError> format_utc_timestamp(std::int64_t unix_seconds) {
  if (!in_text_range(unix_seconds)) {
    return std::unexpected(AccountStoreError::of(AccountStoreError::Kind::InvalidAccountInput));
  }
  const std::int64_t days = floor_div(unix_seconds, 86400);
  // Stays within 0..86399 because the day was floored: second -1 is day -1, second 86399, so
  // 23:59:59.
  const std::int64_t second_of_day = unix_seconds - days * 86400;
  const CivilDate date = civil_from_days(days);
  // The sign counts within the four places of the year: year -1 is "-001".
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", date.year, date.month, date.day,
                     second_of_day / 3600, second_of_day / 60 % 60, second_of_day % 60);
}

bool ban_record_times_valid(const LinkBanRow& row) noexcept {
  return row.banned_at >= 0 && row.expires_at >= 0 && row.last_attempt >= 0 && row.tries >= 0 &&
         in_text_range(row.banned_at) && (row.expires_at == 0 || in_text_range(row.expires_at));
}

} // namespace kestrum
