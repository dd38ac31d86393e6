/*
 * Decides whether names and texts from a web request may be used, before any event is built from
 * them. The limits count bytes, not characters: 85 three-byte characters make 255 bytes and fit in
 * a name, 86 make 258 and do not.
 */
#include "admin/console/console_request_checks.hpp"

#include <optional>

#include "core/text_trim.hpp"
#include "encoding/utf8.hpp"

namespace kestrum {
namespace {

// Calls `refuses` on every character of valid UTF-8 `text`; false when the text is not
// valid UTF-8 or some character is refused.
template <class Refuses>
bool every_character_passes(std::string_view text, Refuses refuses) noexcept {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::optional<char32_t> c = encoding::next_code_point(text, pos);
    if (!c || refuses(*c)) {
      return false;
    }
  }
  return true;
}

bool is_console_text(std::string_view text) noexcept {
  return text.size() <= kConsoleTextMaxBytes && encoding::is_valid_utf8(text) &&
         !trim_white_space(text).empty();
}

} // namespace

bool is_valid_console_channel_name(std::string_view name) noexcept {
  if (name.empty() || name.size() > kConsoleNameMaxBytes) {
    return false;
  }
  // The lambda names what is refused, so true means a bad character.
  if (!every_character_passes(name, [](char32_t c) { return c == U' ' || encoding::is_control_code_point(c); })) {
    return false;
  }
  // A name of U+3000 alone gets past the character check and is stopped here as blank.
  return !trim_white_space(name).empty();
}

bool is_valid_console_target(std::string_view name) noexcept {
  if (name.empty() || name.size() > kConsoleNameMaxBytes) {
    return false;
  }
  return every_character_passes(name, [](char32_t c) {
    return c == U'"' || is_unicode_white_space(c) || encoding::is_control_code_point(c);
  });
}

bool is_valid_console_speech(std::string_view text) noexcept {
  return is_console_text(text);
}

// The search covers the untrimmed text, so even a trailing line break refuses it.
bool is_valid_console_message(std::string_view text) noexcept {
  return is_console_text(text) && text.find_first_of("\r\n") == std::string_view::npos;
}

} // namespace kestrum
