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

} // namespace kestrum
