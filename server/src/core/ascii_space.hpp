#pragma once

// White space as C's isspace takes it in the "C" locale: space, tab, line feed, vertical
// tab, form feed and carriage return, and no other byte. (The protocol's word separators,
// protocol/frames/ascii_words.hpp, are these without vertical tab.) Pure, constexpr, and every
// text answered is a view into the argument.

#include <algorithm>
#include <string_view>

namespace kestrum {

// A function object rather than a function, so that it is inlined also where it is
// handed to an algorithm as the predicate (a function pointer there is called per byte).
inline constexpr auto is_c_space = [](char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
};

// Whether `text` holds only that white space (an empty text does).
[[nodiscard]] constexpr bool is_c_space_only(std::string_view text) noexcept {
  return std::ranges::all_of(text, is_c_space);
}

// `text` without that white space at its start and end.
[[nodiscard]] constexpr std::string_view trim_c_space(std::string_view text) noexcept {
  while (!text.empty() && is_c_space(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && is_c_space(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

} // namespace kestrum
