#include "protocol/guild_names.hpp"

#include <cstddef>

#include "encoding/utf8.hpp"

namespace kestrum::protocol {

namespace {

constexpr std::size_t kMaxLabelBytes = 64;
constexpr std::size_t kMaxLabelCharacters = 16;

} // namespace

bool is_valid_server_label(std::string_view text) noexcept {
  if (text.empty() || text.size() > kMaxLabelBytes || text == "-") {
    return false;
  }
  std::size_t characters = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const encoding::Utf8Step step = encoding::read_utf8_step(text, pos);
    if (!step.valid) {
      return false;
    }
    const char32_t c = step.code_point;
    if (c < 0x20 || c == 0x7F || c == U' ' || c == U'"' || c == U'(' || c == U')') {
      return false;
    }
    if (++characters > kMaxLabelCharacters) {
      return false;
    }
    pos += step.length;
  }
  return true;
}

bool is_valid_guild_name(std::string_view text) noexcept {
  if (text.empty() || text.size() > 63) {
    return false;
  }
  for (const char byte : text) {
    const bool allowed = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                         (byte >= '0' && byte <= '9') || byte == '.' || byte == '_' || byte == '-';
    if (!allowed) {
      return false;
    }
  }
  return true;
}

} // namespace kestrum::protocol
