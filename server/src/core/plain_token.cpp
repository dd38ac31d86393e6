#include "core/plain_token.hpp"

#include "core/text_trim.hpp"
#include "encoding/utf8.hpp"

namespace kestrum {

bool has_no_space_or_control(std::string_view text) noexcept {
  for (std::size_t pos = 0; pos < text.size();) {
    const auto code_point = encoding::next_code_point(text, pos);
    if (!code_point) {
      return false;
    }
    const char32_t c = *code_point;
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || is_unicode_white_space(c)) {
      return false;
    }
  }
  return true;
}

std::optional<std::string> plain_token(std::optional<std::string> text) {
  if (!text || text->empty() || !has_no_space_or_control(*text)) {
    return std::nullopt;
  }
  return text;
}

} // namespace kestrum
