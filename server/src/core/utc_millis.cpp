/*
 * Converts between signed milliseconds since 1970 and fixed-width UTC text, using integer and
 * std::chrono calendar arithmetic only. Formatting splits the value into a second and a
 * millisecond part, takes the text of the second from a per-thread cache that is rendered again
 * only when the second changes, and adds the fraction. Parsing checks separators, digits, ranges
 * and the calendar date before it does any arithmetic. The seconds-only text is cut from the
 * millisecond text, so both share one rendering path and one cache.
 */
#include "core/utc_millis.hpp"

#include <array>
#include <chrono>
#include <cstring>
#include <limits>

namespace kestrum {

namespace {

// Writes `value` as exactly `width` decimal digits, zero-padded, at `out`.
void put_digits(char* out, std::int64_t value, int width) noexcept {
  // Filled from the right, so unused places become zeros: 7 at width 3 gives "007". `value` must
  // not be negative, since a negative remainder would land below '0'; callers correct the sign
  // first.
  for (int at = width - 1; at >= 0; --at) {
    out[at] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

// "YYYY-MM-DDTHH:MM:SS" of a second, the date reckoned once per second: the operation
// log stamps every event with the current time, so nearly every call finds the second of
// the one before. One per thread, so that the formatter stays free of locks.
struct UtcSecondText {
  static constexpr std::size_t kSize = 19;
  // Marks an empty cache: no second of a time in range equals it, so the first call on each thread
  // renders.
  std::int64_t second = std::numeric_limits<std::int64_t>::min();
  std::array<char, kSize> text{};

  void render(std::int64_t unix_second) noexcept {
    const std::int64_t day_seconds = 86'400;
    // Floor division, so that times before 1970 fall on the day they belong to.
    std::int64_t days = unix_second / day_seconds;
    // Division truncates toward zero, so second -1 gives day 0 and rest -1; the correction makes
    // that day -1 and rest 86,399, which is 23:59:59.
    std::int64_t rest = unix_second % day_seconds;
    if (rest < 0) {
      rest += day_seconds;
      --days;
    }
    const std::chrono::sys_days day{std::chrono::days{days}};
    const std::chrono::year_month_day date{day};
    char* out = text.data();
    put_digits(out, static_cast<int>(date.year()), 4);
    out[4] = '-';
    put_digits(out + 5, static_cast<unsigned>(date.month()), 2);
    out[7] = '-';
    put_digits(out + 8, static_cast<unsigned>(date.day()), 2);
    out[10] = 'T';
    put_digits(out + 11, rest / 3'600, 2);
    out[13] = ':';
    put_digits(out + 14, rest % 3'600 / 60, 2);
    out[16] = ':';
    put_digits(out + 17, rest % 60, 2);
    second = unix_second;
  }
};

thread_local UtcSecondText last_second_text;

} // namespace

std::optional<std::string> format_utc_millis(std::int64_t millis) {
  if (millis < kFirstUtcMillis || millis > kLastUtcMillis) {
    return std::nullopt;
  }
  // The same floor correction as for days: -1 ms splits into second 0 and -1, then becomes second
  // -1 and 999 ms.
  std::int64_t second = millis / 1000;
  std::int64_t milli = millis % 1000;
  if (milli < 0) {
    milli += 1000;
    --second;
  }
  UtcSecondText& cached = last_second_text;
  if (cached.second != second) {
    cached.render(second);
  }
  // Of the '.' fill only index 19 survives: the second takes 0 to 18, the milliseconds 20 to 22
  // and 'Z' 23.
  std::string text(UtcSecondText::kSize + 5, '.');
  std::memcpy(text.data(), cached.text.data(), UtcSecondText::kSize);
  put_digits(text.data() + UtcSecondText::kSize + 1, milli, 3);
  text.back() = 'Z';
  return text;
}

std::optional<std::int64_t> parse_utc_millis(std::string_view text) {
  // The length is tested first, which keeps every fixed index here and in `number` within the
  // text.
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
  // Month and day are left to date.ok(), which knows month lengths and leap years. A second of 60
  // is refused.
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
  // For example, "1970-01-02T00:00:01.005Z" is 1 day, 1 second and 5 ms: 86,400,000 + 1,000 + 5 =
  // 86,401,005.
  return days * 86'400'000 + *hour * 3'600'000LL + *minute * 60'000LL + *second * 1'000LL + *milli;
}

std::string utc_seconds_text(std::int64_t unix_seconds) {
  const std::int64_t first = kFirstUtcMillis / 1000;
  const std::int64_t last = kLastUtcMillis / 1000;
  // Clamping before the multiplication rules out overflow and keeps the formatter in its range, so
  // the dereference below always finds a value.
  const std::int64_t clamped = unix_seconds < first  ? first
                               : unix_seconds > last ? last
                                                     : unix_seconds;
  std::string text = *format_utc_millis(clamped * 1000);
  text.resize(19);
  text.push_back('Z');
  return text;
}

} // namespace kestrum
