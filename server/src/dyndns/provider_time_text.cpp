#include "dyndns/provider_time_text.hpp"

#include <array>
#include <charconv>
#include <limits>

#include "core/text_trim.hpp"
#include "core/unix_time.hpp"
#include "documents/admin_api/request_body.hpp"

namespace kestrum {
namespace {

constexpr std::array<std::string_view, 12> kMonthNames{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Decimal digits only (no sign), fitting T.
template <class T> std::optional<T> parse_digits(std::string_view text) noexcept {
  if (text.empty()) {
    return std::nullopt;
  }
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.front() == '-' ||
      text.front() == '+') {
    return std::nullopt;
  }
  return value;
}

// A signed 32-bit year: an optional "-" and digits.
std::optional<std::int32_t> parse_year(std::string_view text) noexcept {
  const bool negative = !text.empty() && text.front() == '-';
  const auto digits = parse_digits<std::int64_t>(negative ? text.substr(1) : text);
  if (!digits) {
    return std::nullopt;
  }
  const std::int64_t year = negative ? -*digits : *digits;
  if (year < std::numeric_limits<std::int32_t>::min() ||
      year > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(year);
}

struct ClockTime {
  unsigned hours = 0;
  unsigned minutes = 0;
  unsigned seconds = 0;
};

// hh:mm:ss with each part 0..255 and within its range; `extra_parts` allows more
// ":"-separated parts after the seconds (the HTTP-date reader ignores them).
std::optional<ClockTime> parse_clock(std::string_view text, bool extra_parts) noexcept {
  std::array<unsigned, 3> parts{};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::size_t colon = text.find(':');
    const bool last = i + 1 == parts.size();
    std::string_view part = text.substr(0, colon);
    if (!last && colon == std::string_view::npos) {
      return std::nullopt;
    }
    if (last && colon != std::string_view::npos && !extra_parts) {
      return std::nullopt;
    }
    const auto value = parse_digits<std::uint8_t>(part);
    if (!value) {
      return std::nullopt;
    }
    parts[i] = *value;
    text = colon == std::string_view::npos ? std::string_view() : text.substr(colon + 1);
  }
  if (parts[0] >= 24 || parts[1] >= 60 || parts[2] >= 60) {
    return std::nullopt;
  }
  return ClockTime{parts[0], parts[1], parts[2]};
}

std::int64_t unix_seconds_of(std::int64_t year, unsigned month, unsigned day,
                             const ClockTime& time) noexcept {
  return days_from_civil(year, month, day) * 86400 + time.hours * 3600 + time.minutes * 60 +
         time.seconds;
}

std::optional<std::int64_t> parse_http_date(std::string_view text) noexcept {
  const std::size_t comma = text.find(", ");
  if (comma == std::string_view::npos) {
    return std::nullopt;
  }
  text.remove_prefix(comma + 2);
  std::array<std::string_view, 5> fields;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const std::size_t space = text.find(' ');
    if ((space == std::string_view::npos) != (i + 1 == fields.size())) {
      return std::nullopt;
    }
    fields[i] = text.substr(0, space);
    text = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
  }
  const auto day = parse_digits<std::uint8_t>(fields[0]);
  const auto month = month_index(fields[1]);
  const auto year = parse_year(fields[2]);
  const auto clock = parse_clock(fields[3], true);
  if (!day || !month || !year || !clock || fields[4] != "GMT" || *day == 0 ||
      *day > days_in_month(*year, *month + 1)) {
    return std::nullopt;
  }
  return unix_seconds_of(*year, *month + 1, *day, *clock);
}

} // namespace

std::optional<unsigned> month_index(std::string_view text) noexcept {
  for (unsigned i = 0; i < kMonthNames.size(); ++i) {
    if (kMonthNames[i] == text) {
      return i;
    }
  }
  return std::nullopt;
}

std::optional<std::uint64_t> parse_retry_after(std::string_view value, std::int64_t now) noexcept {
  if (!admin_api::is_visible_header_text(value)) {
    return std::nullopt;
  }
  value = trim_white_space(value);
  const std::string_view digits = value.starts_with('+') ? value.substr(1) : value;
  if (const auto seconds = parse_digits<std::uint64_t>(digits)) {
    return seconds;
  }
  const auto date = parse_http_date(value);
  if (!date) {
    return std::nullopt;
  }
  return *date > now ? static_cast<std::uint64_t>(*date - now) : 0;
}

std::optional<std::int64_t> parse_utc_timestamp(std::string_view text) noexcept {
  text = trim_white_space(text);
  if (text.size() <= 19 || !(text.ends_with('Z') || text.ends_with("+00:00"))) {
    return std::nullopt;
  }
  const std::string_view stamp = text.substr(0, 19);
  const std::size_t t = stamp.find('T');
  if (t == std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view date = stamp.substr(0, t);
  // The year may carry a sign, so the month and day are found from the right.
  const std::size_t second_dash = date.rfind('-');
  const std::size_t first_dash =
      second_dash == std::string_view::npos || second_dash == 0 ? std::string_view::npos
                                                                : date.rfind('-', second_dash - 1);
  if (first_dash == std::string_view::npos || first_dash == 0) {
    return std::nullopt;
  }
  const auto year = parse_year(date.substr(0, first_dash));
  const auto month = parse_digits<std::uint8_t>(date.substr(first_dash + 1, second_dash - first_dash - 1));
  const auto day = parse_digits<std::uint8_t>(date.substr(second_dash + 1));
  const auto clock = parse_clock(stamp.substr(t + 1), false);
  if (!year || !month || !day || !clock || *month < 1 || *month > 12 || *day < 1 ||
      *day > days_in_month(*year, *month)) {
    return std::nullopt;
  }
  return unix_seconds_of(*year, *month, *day, *clock);
}

} // namespace kestrum
