#pragma once

// Byte strings and code points as failure messages print them, so a failing case shows
// which byte differs. The encoding test program links no formatting library; plain hex
// is enough.

#include <string>
#include <string_view>

namespace kestrum::encoding {

// "E3 81 82": two upper-case hex digits a byte, separated by spaces.
inline std::string hex(std::string_view bytes) {
  constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : bytes) {
    if (!out.empty()) {
      out += ' ';
    }
    out += kDigits[static_cast<unsigned char>(c) >> 4];
    out += kDigits[static_cast<unsigned char>(c) & 0xF];
  }
  return out;
}

// "U+3042": at least four upper-case hex digits.
inline std::string code_point_name(char32_t code_point) {
  std::string digits;
  for (; code_point != 0 || digits.size() < 4; code_point >>= 4) {
    digits.insert(digits.begin(), "0123456789ABCDEF"[code_point & 0xF]);
  }
  return "U+" + digits;
}

} // namespace kestrum::encoding
