#include "core/text_trim.hpp"

#include "encoding/ascii_case.hpp"
#include "encoding/utf8.hpp"

namespace kestrum {

// An invalid sequence counts as one character (the stretch a lossy decoder would
// replace) and is never white space.
using encoding::read_utf8_step;

bool is_unicode_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) noexcept {
  // Forward pass: the start of the first non-space character and the end of the last.
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const encoding::Utf8Step step = read_utf8_step(text, pos);
    if (!step.valid || !is_unicode_white_space(step.code_point)) {
      if (begin == text.size()) {
        begin = pos;
      }
      end = pos + step.length;
    }
    pos += step.length;
  }
  return begin < end ? text.substr(begin, end - begin) : std::string_view();
}

std::string_view trim_end_white_space(std::string_view text) noexcept {
  // An ASCII byte is always a character of its own (an invalid stretch never takes one),
  // so trailing ASCII is read from the back; only text that ends in a longer sequence
  // needs the forward pass. Most callers trim log lines and frames that end in ASCII.
  while (!text.empty()) {
    const auto last = static_cast<unsigned char>(text.back());
    if (!encoding::is_ascii(last)) {
      break;
    }
    if (!is_unicode_white_space(last)) {
      return text;
    }
    text.remove_suffix(1);
  }
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const encoding::Utf8Step step = read_utf8_step(text, pos);
    pos += step.length;
    if (!step.valid || !is_unicode_white_space(step.code_point)) {
      end = pos;
    }
  }
  return text.substr(0, end);
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_chars) noexcept {
  std::size_t pos = 0;
  for (std::size_t chars = 0; chars < max_chars && pos < text.size(); ++chars) {
    pos += read_utf8_step(text, pos).length;
  }
  return text.substr(0, pos);
}

std::size_t utf8_char_count(std::string_view text) noexcept {
  std::size_t chars = 0;
  for (std::size_t pos = 0; pos < text.size(); ++chars) {
    pos += read_utf8_step(text, pos).length;
  }
  return chars;
}

} // namespace kestrum
