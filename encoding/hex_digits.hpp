#pragma once

// Decimal digits, the values of hexadecimal digit characters, and bytes written as
// hexadecimal text and read back. Several formats accept only lower-case hexadecimal
// digits (hashes, handles); the others accept either case. Every text written here is
// lower-case.

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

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

// True for '0'-'9' and 'a'-'f' only: a digit of the lower-case formats.
[[nodiscard]] constexpr bool is_lower_hex_digit(char c) noexcept {
  return lower_hex_digit_value(c) >= 0;
}

// Which hexadecimal digits a reader takes: 0-9 and a-f only, or A-F as well.
enum class HexCase : std::uint8_t { Lower, Either };

// Writes the bytes that `text` spells as hexadecimal digits of `digits`, two to a byte,
// the high half first, to out[0], out[1], ...: text.size() / 2 of them. False for a text
// of odd length or with any other character; `out` then holds the bytes read before it.
template <std::output_iterator<std::uint8_t> Out>
[[nodiscard]] constexpr bool read_hex(std::string_view text, HexCase digits, Out out) noexcept {
  if (text.size() % 2 != 0) {
    return false;
  }
  const auto value = digits == HexCase::Lower ? &lower_hex_digit_value : &hex_digit_value;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = value(text[i]);
    const int low = value(text[i + 1]);
    if (high < 0 || low < 0) {
      return false;
    }
    *out++ = static_cast<std::iter_value_t<Out>>(high << 4 | low);
  }
  return true;
}

// The N bytes that exactly 2N digits spell; none for a text of any other length or with
// any other character.
template <std::size_t N>
[[nodiscard]] constexpr std::optional<std::array<std::uint8_t, N>>
parse_hex_bytes(std::string_view text, HexCase digits) noexcept {
  std::array<std::uint8_t, N> bytes{};
  if (text.size() != 2 * N || !read_hex(text, digits, bytes.begin())) {
    return std::nullopt;
  }
  return bytes;
}

// The bytes of a text of any even length, as characters; none as read_hex says.
[[nodiscard]] inline std::optional<std::string> parse_hex_text(std::string_view text,
                                                               HexCase digits) {
  std::string bytes(text.size() / 2, '\0');
  if (!read_hex(text, digits, bytes.begin())) {
    return std::nullopt;
  }
  return bytes;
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
