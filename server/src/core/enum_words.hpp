#pragma once

// An enum told by a table of words in the order of its values (value n is words[n]), so
// that the table is the one place its words are written: the word of a value, and the
// value a word names. Pure, constexpr and free of allocation; the table is only read.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace kestrum {

// The word of `value`; `past_end` for a value beyond the table (one the enum gained
// without a word, or a number cast to the enum).
template <class Enum, std::size_t N>
[[nodiscard]] constexpr std::string_view
enum_word(const std::array<std::string_view, N>& words, Enum value,
          std::string_view past_end = {}) noexcept {
  const auto index = static_cast<std::size_t>(value);
  return index < N ? words[index] : past_end;
}

// The value whose word is `word`, compared byte for byte (letter case counts); none for
// any other text.
template <class Enum, std::size_t N>
[[nodiscard]] constexpr std::optional<Enum>
enum_of_word(const std::array<std::string_view, N>& words, std::string_view word) noexcept {
  for (std::size_t i = 0; i < N; ++i) {
    if (words[i] == word) {
      return static_cast<Enum>(i);
    }
  }
  return std::nullopt;
}

} // namespace kestrum
