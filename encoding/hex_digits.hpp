#pragma once

// Decimal digits, the values of hexadecimal digit characters, and bytes written as
// hexadecimal text. Several formats accept only lower-case hexadecimal digits (hashes,
// handles); the others accept either case. Every text written here is lower-case.

#include <string>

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

// Appends each byte of `bytes` (any range of bytes or characters, taken as unsigned) as
// two lower-case hexadecimal digits, the high half first.
template <class Bytes>
void append_lower_hex(std::string& out, const Bytes& bytes) {
  constexpr char kDigits[] = "0123456789abcdef";
  for (const auto element : bytes) {
    const auto byte = static_cast<unsigned char>(element);
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0x0F]);
  }
}

// The same as a new text.
template <class Bytes>
[[nodiscard]] std::string lower_hex(const Bytes& bytes) {
  std::string out;
  out.reserve(std::size(bytes) * 2);
  append_lower_hex(out, bytes);
  return out;
}

} // namespace kestrum::encoding
