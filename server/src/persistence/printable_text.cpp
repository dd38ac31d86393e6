#include "persistence/printable_text.hpp"

#include <cstddef>

#include "encoding/cp932.hpp"
#include "encoding/utf8.hpp"

namespace kestrum {

bool has_only_printable_characters(std::string_view text) noexcept {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto code_point = encoding::next_code_point(text, pos);
    if (!code_point || *code_point < 0x20 || (*code_point >= 0x7F && *code_point <= 0x9F)) {
      return false;
    }
  }
  return true;
}

std::optional<std::string> validate_printable_text(std::string_view text) {
  if (text.empty() || !has_only_printable_characters(text)) {
    return std::nullopt;
  }
  return std::string(text);
}

TextClass has_control_or_quote(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const encoding::Utf8Step step = encoding::read_utf8_step(text, pos);
    pos += step.length;
    if (step.valid && (step.code_point < 0x20 || (step.code_point >= 0x7F && step.code_point <= 0x9F))) {
      return TextClass::ControlCharacter;
    }
  }
  if (text.find('"') != std::string_view::npos) {
    return TextClass::DoubleQuote;
  }
  return encoding::encode_cp932(text) ? TextClass::Acceptable : TextClass::NotCp932;
}

} // namespace kestrum
