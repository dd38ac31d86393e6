#include "core/plain_token.hpp"

#include "core/text_trim.hpp"
#include "encoding/utf8.hpp"

namespace kestrum {

namespace {

// Whether `text` is well-formed UTF-8 and `refused` holds for none of its code points.
template <class Refused>
bool none_refused(std::string_view text, Refused refused) noexcept {
  for (std::size_t pos = 0; pos < text.size();) {
    const auto code_point = encoding::next_code_point(text, pos);
    if (!code_point || refused(*code_point)) {
      return false;
    }
  }
  return true;
}

} // namespace

bool has_no_space_or_control(std::string_view text) noexcept {
  return none_refused(text, [](char32_t c) {
    return encoding::is_control_code_point(c) || is_unicode_white_space(c);
  });
}

std::optional<std::string> plain_token(std::optional<std::string> text) {
  if (!text || text->empty() || !has_no_space_or_control(*text)) {
    return std::nullopt;
  }
  return text;
}

} // namespace kestrum
