#pragma once

// Server figures (214) as a linked server sends them, and the small readers of link
// texts the link side shares.
//
// Byte grammar (fields read with the payload tokenizer and decoded in the link's text
// encoding):
//
//   214 = figure SP figure SP figure SP figure [ SP flag ] *( SP any )
//     figure  parse_link_i64; one that does not read is marked, not refused
//     flag    0 for "0", 1 for "1", 2 when absent or anything else (read as a number)
//
// Host and port of a link peer (parse_link_host_port), after surrounding white space is
// removed:  host [ ":" port ]; the host (before the first colon) in ASCII lower case;
// the port from the first five characters after the colon: a number of at most 65535,
// 8888 when absent or not a number, and the whole result invalid for 65536 or more.
//
// Pure and thread-safe.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "links/frames/link_frame.hpp"

namespace kestrum {

// An optional "+" or "-", then decimal digits, or hexadecimal digits after "$", "0x",
// "0X", "x" or "X" (a negative hexadecimal number too); every character a digit of the
// base and the value within the signed 64-bit range. None otherwise.
[[nodiscard]] std::optional<std::int64_t> parse_link_i64(std::string_view text) noexcept;

struct ServerFigures {
  std::array<std::optional<std::int64_t>, 4> figures; // none: the figure did not read
  std::uint8_t flag = 2;

  friend bool operator==(const ServerFigures&, const ServerFigures&) = default;
};

// None for another type, a field that does not decode or fewer than 4 fields.
[[nodiscard]] std::optional<ServerFigures> decode_server_figures(const LinkFrame& frame, bool utf8);

struct LinkHostPort {
  std::string host;
  std::uint16_t port = 8888;
  bool valid = true;

  friend bool operator==(const LinkHostPort&, const LinkHostPort&) = default;
};

[[nodiscard]] LinkHostPort parse_link_host_port(std::string_view text);

// The text with every control character (below U+0020, or U+007F to U+009F) replaced
// by one space, for texts a peer sent that are shown or logged; absent stays absent.
// Bytes that are not UTF-8 are kept as they are, except those below 0x20 and 0x7F.
[[nodiscard]] std::optional<std::string> blank_control_characters(const std::optional<std::string>& text);

} // namespace kestrum
