#pragma once

// ASCII byte classes and case folding, for protocol words, host names and keys: only A-Z
// and a-z are letters and only 'A'-'Z' fold, whatever the locale. Other bytes (UTF-8
// sequences included) are left as they are. Full Unicode folding of user names is
// unicode_lowercase (encoding/unicode_case.hpp); whole texts are tested by is_ascii_text
// and has_control_character (encoding/utf8.hpp).

#include <algorithm>
#include <string>
#include <string_view>

namespace kestrum::encoding {

// A byte below 0x80. A char converts to the byte it holds.
[[nodiscard]] constexpr bool is_ascii(unsigned char byte) noexcept {
  return byte < 0x80;
}

// A control byte of ASCII: C0 (below 0x20) or DEL (0x7F). The C1 controls U+0080..U+009F
// take two bytes in UTF-8 and one in Latin-1, so only a text's reader can tell them.
[[nodiscard]] constexpr bool is_ascii_control(unsigned char byte) noexcept {
  return byte < 0x20 || byte == 0x7F;
}

// Whether a byte of `bytes` is_ascii_control.
[[nodiscard]] constexpr bool has_ascii_control(std::string_view bytes) noexcept {
  return std::ranges::any_of(bytes, [](char c) { return is_ascii_control(static_cast<unsigned char>(c)); });
}

[[nodiscard]] constexpr bool is_ascii_letter(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// A letter or '0'-'9'.
[[nodiscard]] constexpr bool is_ascii_alnum(char c) noexcept {
  return is_ascii_letter(c) || (c >= '0' && c <= '9');
}

[[nodiscard]] constexpr char ascii_lower(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

[[nodiscard]] constexpr char ascii_upper(char c) noexcept {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

[[nodiscard]] inline std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    c = ascii_lower(c);
  }
  return out;
}

[[nodiscard]] constexpr bool ascii_iequals(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(x) == ascii_lower(y);
         });
}

} // namespace kestrum::encoding
