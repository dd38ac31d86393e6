#include "registry/session_handle.hpp"
#include "encoding/hex_digits.hpp"

namespace kestrum {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Hyphens follow bytes 4, 6, 8 and 10.
constexpr bool hyphen_after(std::size_t byte_index) noexcept {
  return byte_index == 3 || byte_index == 5 || byte_index == 7 || byte_index == 9;
}

} // namespace

void append_session_id_text(std::string& out, const SessionId& id) {
  const std::size_t start = out.size();
  out.resize(start + kSessionIdTextLength);
  char* p = out.data() + start;
  for (std::size_t i = 0; i < id.bytes.size(); ++i) {
    *p++ = kHexDigits[id.bytes[i] >> 4];
    *p++ = kHexDigits[id.bytes[i] & 0x0f];
    if (hyphen_after(i)) {
      *p++ = '-';
    }
  }
}

std::string session_id_text(const SessionId& id) {
  std::string text;
  append_session_id_text(text, id);
  return text;
}

std::optional<SessionId> parse_session_id_text(std::string_view text) noexcept {
  if (text.size() != kSessionIdTextLength) {
    return std::nullopt;
  }
  SessionId id;
  std::size_t pos = 0;
  for (std::size_t i = 0; i < id.bytes.size(); ++i) {
    const int high = encoding::lower_hex_digit_value(text[pos]);
    const int low = encoding::lower_hex_digit_value(text[pos + 1]);
    if (high < 0 || low < 0) {
      return std::nullopt;
    }
    id.bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
    pos += 2;
    if (hyphen_after(i)) {
      if (text[pos] != '-') {
        return std::nullopt;
      }
      ++pos;
    }
  }
  return id;
}

} // namespace kestrum
