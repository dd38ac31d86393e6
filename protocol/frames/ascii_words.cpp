/*
 * Scans text by index, with `pos` as the caller's cursor, so repeated calls walk the words in
 * order.
 */
#include "protocol/frames/ascii_words.hpp"

namespace kestrum::protocol {

std::size_t skip_ascii_whitespace(std::string_view text, std::size_t pos) noexcept {
  while (pos < text.size() && is_ascii_whitespace(text[pos])) {
    ++pos;
  }
  return pos;
}

std::optional<std::string_view> next_ascii_word(std::string_view text, std::size_t& pos) noexcept {
  const std::size_t start = skip_ascii_whitespace(text, pos);
  std::size_t end = start;
  while (end < text.size() && !is_ascii_whitespace(text[end])) {
    ++end;
  }
  // For " ab c" from 0, start is 1 and `pos` becomes 3, the next separator.
  pos = end;
  if (start == end) {
    return std::nullopt;
  }
  return text.substr(start, end - start);
}

} // namespace kestrum::protocol
