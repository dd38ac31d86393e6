#include "persistence/names/printable_text.hpp"

#include "encoding/cp932.hpp"
#include "encoding/utf8.hpp"

namespace kestrum {

std::optional<std::string> validate_printable_text(std::string_view text) {
  if (text.empty() || !encoding::is_printable_utf8(text)) {
    return std::nullopt;
  }
  return std::string(text);
}

TextClass has_control_or_quote(std::string_view text) {
  if (encoding::has_control_character(text)) {
    return TextClass::ControlCharacter;
  }
  if (text.find('"') != std::string_view::npos) {
    return TextClass::DoubleQuote;
  }
  return encoding::encode_cp932(text) ? TextClass::Acceptable : TextClass::NotCp932;
}

} // namespace kestrum
