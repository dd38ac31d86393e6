#include "links/frames/server_figures.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include "core/ascii_space.hpp"
#include "encoding/ascii_case.hpp"
#include "encoding/hex_digits.hpp"
#include "encoding/utf8.hpp"
#include "links/frames/link_payload_tokens.hpp"
#include "protocol/frames/message_type.hpp"
#include "protocol/frames/payload_fields.hpp"

namespace kestrum {

namespace {

constexpr std::size_t kFigureFields = 4;
constexpr std::uint16_t kDefaultLinkPort = 8888;
constexpr std::size_t kPortTextLength = 5;

// The value of an unsigned decimal with an optional "+", capped just above `cap` so that
// reading stops growing; none when it is empty or holds another character.
std::optional<std::uint64_t> read_decimal(std::string_view text, std::uint64_t cap) noexcept {
  if (!text.empty() && text[0] == '+') {
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return std::nullopt;
  }
  std::uint64_t magnitude = 0;
  for (const char c : text) {
    if (!encoding::is_decimal_digit(c)) {
      return std::nullopt;
    }
    if (magnitude <= cap) {
      magnitude = magnitude * 10 + static_cast<std::uint64_t>(c - '0');
    }
  }
  return magnitude;
}

} // namespace

std::optional<std::int64_t> parse_link_i64(std::string_view text) noexcept {
  constexpr std::uint64_t kLargestMagnitude = std::uint64_t{1} << 63;
  const auto read = protocol::read_signed_magnitude(text, kLargestMagnitude);
  if (!read) {
    return std::nullopt;
  }
  if (read->negative) {
    return read->magnitude == kLargestMagnitude ? std::numeric_limits<std::int64_t>::min()
                                                : -static_cast<std::int64_t>(read->magnitude);
  }
  if (read->magnitude == kLargestMagnitude) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(read->magnitude);
}

std::optional<ServerFigures> decode_server_figures(const LinkFrame& frame, bool utf8) {
  if (!frame.is(protocol::MessageType::ServerStats)) {
    return std::nullopt;
  }
  const auto fields = decode_payload_tokens(utf8, frame.payload.view());
  if (!fields || fields->size() < kFigureFields) {
    return std::nullopt;
  }
  ServerFigures figures;
  for (std::size_t i = 0; i < kFigureFields; ++i) {
    figures.figures[i] = parse_link_i64((*fields)[i]);
  }
  if (fields->size() > kFigureFields) {
    const auto flag = parse_link_i64((*fields)[kFigureFields]);
    if (flag && (*flag == 0 || *flag == 1)) {
      figures.flag = static_cast<std::uint8_t>(*flag);
    }
  }
  return figures;
}

LinkHostPort parse_link_host_port(std::string_view text) {
  text = trim_c_space(text);
  LinkHostPort result;
  const std::size_t colon = text.find(':');
  result.host = encoding::ascii_lowercase(text.substr(0, colon));
  if (colon == std::string_view::npos) {
    return result;
  }
  // Only the first five characters after the colon are read as the port.
  std::string_view port_text = text.substr(colon + 1);
  std::size_t end = 0;
  for (std::size_t taken = 0; end < port_text.size() && taken < kPortTextLength; ++taken) {
    end += std::max<std::size_t>(1, encoding::read_utf8_step(port_text, end).length);
  }
  port_text = port_text.substr(0, end);
  const std::optional<std::uint64_t> read = read_decimal(port_text, 65536);
  if (!read) {
    result.port = kDefaultLinkPort;
    return result;
  }
  if (*read > 65535) {
    result.valid = false;
    result.port = kDefaultLinkPort;
    return result;
  }
  result.port = static_cast<std::uint16_t>(*read);
  return result;
}

std::optional<std::string> blank_control_characters(const std::optional<std::string>& text) {
  if (!text) {
    return std::nullopt;
  }
  return encoding::control_characters_as_spaces(*text);
}

} // namespace kestrum
