#pragma once

// The first word of texts that end it at one space (0x20): a command word, the name
// before the rest of a "<nick> <text>" payload. Only the byte 0x20 separates; a tab, a
// second space or any other byte belongs to the words. The answers are views into the
// argument. Pure, constexpr and allocation-free.
//
//   text = word [ SP rest ]      ; word: every byte before the first SP (maybe none)

#include <optional>
#include <string_view>

namespace kestrum::encoding {

// The bytes before the first space; the whole text when it has none.
[[nodiscard]] constexpr std::string_view first_word(std::string_view text) noexcept {
  return text.substr(0, text.find(' '));
}

// A text cut at its first space: the bytes before it and after it.
struct WordAndRest {
  std::string_view word;
  std::string_view rest;
};

// The text cut at its first space; none when it has no space.
[[nodiscard]] constexpr std::optional<WordAndRest> split_first_word(std::string_view text) noexcept {
  const std::size_t space = text.find(' ');
  if (space == std::string_view::npos) {
    return std::nullopt;
  }
  return WordAndRest{text.substr(0, space), text.substr(space + 1)};
}

// The bytes after the first space; empty when the text has none.
[[nodiscard]] constexpr std::string_view after_first_word(std::string_view text) noexcept {
  const std::size_t space = text.find(' ');
  return space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
}

} // namespace kestrum::encoding
