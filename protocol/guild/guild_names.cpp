/*
 * Decides which texts may stand as a label, a name or a token in a guild line, and which of two
 * servers' connections wins. The three checks first bound the length in bytes and then scan the
 * content, stopping at the first character that breaks a rule.
 */
#include "protocol/guild/guild_names.hpp"

#include <algorithm>
#include <cstddef>

#include "encoding/ascii_case.hpp"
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
    // Sixteen characters of four bytes each make exactly 64 bytes, so the byte limit never rejects
    // a label that this one would accept.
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
    const bool allowed = encoding::is_ascii_alnum(byte) || byte == '.' || byte == '_' || byte == '-';
    if (!allowed) {
      return false;
    }
  }
  return true;
}

bool is_guild_token(std::string_view text) noexcept {
  if (text.empty() || text.size() > 255 || !encoding::is_valid_utf8(text)) {
    return false;
  }
  // A byte scan is enough here: in valid UTF-8 each byte of a multi-byte character is 0x80 or
  // above and cannot match a space or quote.
  for (const char byte : text) {
    const auto value = static_cast<unsigned char>(byte);
    if (encoding::is_ascii_control(value) || value == ' ' || byte == '"') {
      return false;
    }
  }
  return true;
}

bool guild_pair_order(std::string_view first_name, std::uint64_t first_number,
                      std::string_view second_name, std::uint64_t second_number) noexcept {
  // Unsigned, so that bytes from 0x80 up sort after ASCII even where `char` is signed.
  const auto lower = [](char c) { return static_cast<unsigned char>(encoding::ascii_lower(c)); };
  const std::size_t common = std::min(first_name.size(), second_name.size());
  for (std::size_t i = 0; i < common; ++i) {
    const unsigned char a = lower(first_name[i]);
    const unsigned char b = lower(second_name[i]);
    if (a != b) {
      return b < a;
    }
  }
  if (first_name.size() != second_name.size()) {
    return second_name.size() < first_name.size();
  }
  // With names "Alpha" and "alpha", numbers 3 and 7 give true, 7 and 3 false; equal numbers give
  // false both ways round.
  return first_number < second_number;
}

} // namespace kestrum::protocol
