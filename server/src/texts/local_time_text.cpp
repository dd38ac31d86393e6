#include "texts/local_time_text.hpp"

#include <ctime>
#include <limits>

#include <fmt/format.h>

#include "core/timezone.hpp"

namespace kestrum {
namespace {

// Seconds from 1601-01-01 to 1970-01-01, in 100-nanosecond ticks.
constexpr std::uint64_t kEpochTicks = 116'444'736'000'000'000ULL;
constexpr std::uint64_t kMaxFileTimeSeconds =
    (static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) - kEpochTicks) /
    10'000'000ULL;
// 0001-01-01T00:00:00Z and 10000-01-01T00:00:00Z.
constexpr std::int64_t kFirstInstant = -62'135'596'800LL;
constexpr std::int64_t kEndInstant = 253'402'300'800LL;
constexpr std::int64_t kMaxOffsetSeconds = 25 * 3600 + 59 * 60 + 59;

[[nodiscard]] std::optional<std::tm> local_parts(std::uint64_t unix_seconds) {
  if (unix_seconds > kMaxFileTimeSeconds) {
    return std::nullopt;
  }
  const auto instant = static_cast<std::time_t>(unix_seconds);
  std::tm local{};
  if (::localtime_r(&instant, &local) == nullptr) {
    return std::nullopt;
  }
  return local;
}

} // namespace

std::string format_local_datetime(std::uint64_t unix_seconds) {
  auto [date, time] = format_local_date_and_time(unix_seconds);
  if (time.empty()) {
    return date;
  }
  date += ' ';
  date += time;
  return date;
}

std::pair<std::string, std::string> format_local_date_and_time(std::uint64_t unix_seconds) {
  const auto local = local_parts(unix_seconds);
  if (!local) {
    return {fmt::format_int(unix_seconds).str(), std::string()};
  }
  return {
      fmt::format("{:04}/{:02}/{:02}", local->tm_year + 1900, local->tm_mon + 1, local->tm_mday),
      fmt::format("{:02}:{:02}:{:02}", local->tm_hour, local->tm_min, local->tm_sec)};
}

std::optional<UtcOffset> local_utc_offset_at(std::int64_t unix_seconds) {
  if (unix_seconds < kFirstInstant || unix_seconds >= kEndInstant) {
    return std::nullopt;
  }
  const auto offset = local_offset_at(unix_seconds);
  if (!offset || *offset > kMaxOffsetSeconds || *offset < -kMaxOffsetSeconds) {
    return std::nullopt;
  }
  const std::int64_t magnitude = *offset < 0 ? -*offset : *offset;
  return UtcOffset{*offset < 0, static_cast<std::uint8_t>(magnitude / 3600),
                   static_cast<std::uint8_t>(magnitude % 3600 / 60),
                   static_cast<std::uint8_t>(magnitude % 60)};
}

} // namespace kestrum
