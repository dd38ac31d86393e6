/*
 * Drops at most one plus sign, then builds the value digit by digit, checking the limit before
 * each step.
 */
#include "encoding/unsigned_decimal.hpp"

namespace kestrum::encoding {

std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text,
                                                    std::uint64_t max) noexcept {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
  }
  return parse_decimal_digits(text, max);
}

std::optional<std::uint64_t> parse_decimal_digits(std::string_view text,
                                                  std::uint64_t max) noexcept {
  if (text.empty()) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Testing digit first keeps max - digit from wrapping. With max 65535 and value 6553, digit 5
    // passes but 6 fails, as 65529 / 10 is 6552.
    if (digit > max || value > (max - digit) / 10) {
      return std::nullopt;
    }
    value = value * 10 + digit;
  }
  return value;
}

} // namespace kestrum::encoding
