/*
 * Parses and prints the pieces of ban commands: times, timeouts and the entry lines. Nothing here
 * reports an error; input that cannot be used is replaced by a fallback value.
 */
#include "commands/ban_arguments.hpp"

#include <charconv>
#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "texts/text_formatting.hpp"

namespace kestrum {

// A time past the last printable second is shown as the epoch. For example, 90061 is day 1 with
// 3661 seconds left, giving 1970-01-02T01:01:01Z.
std::string format_rfc3339_utc(std::uint64_t unix_seconds) {
  if (unix_seconds > kLastRfc3339Second) {
    unix_seconds = 0;
  }
  const auto days = static_cast<std::int64_t>(unix_seconds / 86'400);
  const std::uint64_t of_day = unix_seconds % 86'400;
  const std::chrono::year_month_day date{std::chrono::sys_days{std::chrono::days{days}}};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     of_day / 3600, (of_day / 60) % 60, of_day % 60);
}

std::int64_t parse_ban_timeout_argument(std::optional<std::string_view> token,
                                        std::int64_t fallback) {
  if (!token || token->empty()) {
    return fallback;
  }
  std::string_view digits = *token;
  bool negative = false;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // A second sign must be refused here because from_chars accepts a minus itself: "--5" would
  // parse as -5 and be negated to 5.
  if (digits.empty() || digits.front() == '+' || digits.front() == '-') {
    return fallback;
  }
  std::int64_t magnitude = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  // The whole token must be digits, so "60s" yields the fallback, as does a number too large for
  // 64 bits.
  if (error != std::errc{} || end != digits.data() + digits.size()) {
    return fallback;
  }
  const std::int64_t value = negative ? -magnitude : magnitude;
  if (value < std::numeric_limits<std::int32_t>::min() ||
      value > std::numeric_limits<std::int32_t>::max()) {
    return fallback;
  }
  return value;
}

std::string format_ban_entry(std::string_view target, std::int64_t timeout_seconds,
                             std::string_view reason) {
  std::string entry = quote_protocol_word(target);
  entry += ' ';
  entry += fmt::format_int(timeout_seconds).str();
  if (!reason.empty()) {
    entry += ' ';
    entry += reason;
  }
  return entry;
}

// Unlike format_ban_entry, this quotes the reason and does not skip an empty one.
std::string format_ban_change_entry(std::string_view target, std::int64_t expiry,
                                    std::string_view reason) {
  return fmt::format("{} {} {}", quote_protocol_word(target), expiry, quote_protocol_word(reason));
}

} // namespace kestrum
