#pragma once

// Decimal digits, and the values of hexadecimal digit characters. Several formats accept
// only lower-case hexadecimal digits (hashes, handles); the others accept either case.

namespace kestrum::encoding {

// True for '0'-'9' only, whatever the locale.
[[nodiscard]] constexpr bool is_decimal_digit(char c) noexcept {
  return c >= '0' && c <= '9';
}

// 0..15 for '0'-'9', 'a'-'f' and 'A'-'F'; -1 for any other character.
[[nodiscard]] constexpr int hex_digit_value(char c) noexcept {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// 0..15 for '0'-'9' and 'a'-'f'; -1 for any other character, upper-case digits included.
[[nodiscard]] constexpr int lower_hex_digit_value(char c) noexcept {
  return c >= 'A' && c <= 'F' ? -1 : hex_digit_value(c);
}

} // namespace kestrum::encoding
