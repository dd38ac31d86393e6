#include "core/utc_millis.hpp"

#include <chrono>

#include <fmt/format.h>

namespace kestrum {

std::optional<std::string> format_utc_millis(std::int64_t millis) {
  if (millis < kFirstUtcMillis || millis > kLastUtcMillis) {
    return std::nullopt;
  }
  const std::int64_t day_millis = 86'400'000;
  // Floor division, so that times before 1970 fall on the day they belong to.
  std::int64_t days = millis / day_millis;
  std::int64_t rest = millis % day_millis;
  if (rest < 0) {
    rest += day_millis;
    --days;
  }
  const std::chrono::sys_days day{std::chrono::days{days}};
  const std::chrono::year_month_day date{day};
  const std::int64_t hours = rest / 3'600'000;
  rest %= 3'600'000;
  const std::int64_t minutes = rest / 60'000;
  rest %= 60'000;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), hours,
                     minutes, rest / 1000, rest % 1000);
}

std::optional<std::int64_t> parse_utc_millis(std::string_view text) {
  if (text.size() != 24 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':' || text[19] != '.' || text[23] != 'Z') {
    return std::nullopt;
  }
  const auto number = [&](std::size_t at, std::size_t width) -> std::optional<int> {
    int value = 0;
    for (std::size_t i = at; i < at + width; ++i) {
      if (text[i] < '0' || text[i] > '9') {
        return std::nullopt;
      }
      value = value * 10 + (text[i] - '0');
    }
    return value;
  };
  const auto year = number(0, 4);
  const auto month = number(5, 2);
  const auto day = number(8, 2);
  const auto hour = number(11, 2);
  const auto minute = number(14, 2);
  const auto second = number(17, 2);
  const auto milli = number(20, 3);
  if (!year || !month || !day || !hour || !minute || !second || !milli || *hour > 23 ||
      *minute > 59 || *second > 59) {
    return std::nullopt;
  }
  const std::chrono::year_month_day date{std::chrono::year{*year},
                                         std::chrono::month{static_cast<unsigned>(*month)},
                                         std::chrono::day{static_cast<unsigned>(*day)}};
  if (!date.ok()) {
    return std::nullopt;
  }
  const std::int64_t days = std::chrono::sys_days{date}.time_since_epoch().count();
  return days * 86'400'000 + *hour * 3'600'000LL + *minute * 60'000LL + *second * 1'000LL + *milli;
}

std::string utc_seconds_text(std::int64_t unix_seconds) {
  const std::int64_t first = kFirstUtcMillis / 1000;
  const std::int64_t last = kLastUtcMillis / 1000;
  const std::int64_t clamped = unix_seconds < first  ? first
                               : unix_seconds > last ? last
                                                     : unix_seconds;
  std::string text = *format_utc_millis(clamped * 1000);
  text.resize(19);
  text.push_back('Z');
  return text;
}

} // namespace kestrum
