#include "core/utc_millis.hpp"

#include <chrono>

#include <fmt/format.h>

namespace kestrum {

std::optional<std::string> format_utc_millis(std::int64_t millis) {
  if (millis < 0 || millis > kLastUtcMillis) {
    return std::nullopt;
  }
  const std::int64_t day_millis = 86'400'000;
  const std::chrono::sys_days day{std::chrono::days{millis / day_millis}};
  const std::chrono::year_month_day date{day};
  std::int64_t rest = millis % day_millis;
  const std::int64_t hours = rest / 3'600'000;
  rest %= 3'600'000;
  const std::int64_t minutes = rest / 60'000;
  rest %= 60'000;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), hours,
                     minutes, rest / 1000, rest % 1000);
}

} // namespace kestrum
