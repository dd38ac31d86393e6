#include "persistence/printable_text.hpp"

#include <cstddef>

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

} // namespace kestrum
