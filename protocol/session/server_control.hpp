#pragma once

// Server link control commands, sent by operators: connect (10100), disconnect (10101),
// kill (10110) and remove (10111) a linked server.
//
// Byte grammar (WS = tab, line feed, form feed, carriage return or space):
//   10100               = server [ SP ... ]    ; token 0 as tokenize_payload reads it
//   10101/10110/10111   = *WS argument *WS     ; argument: the rest, inner spaces kept,
//                                              ; so a reason after the name stays in it
//
// The argument is a view into the frame's payload.

#include <cstdint>
#include <string_view>

#include "protocol/frames/frame.hpp"
#include "protocol/frames/payload_fields.hpp"

namespace kestrum::protocol {

// The action; the value is the wire order the consumers number it by.
enum class ServerControlKind : std::uint8_t { Connect = 0, Disconnect = 1, Kill = 2, Remove = 3 };

struct ServerControl {
  ServerControlKind kind = ServerControlKind::Connect;
  std::string_view argument; // 10100: token 0 (empty for an empty quoted token);
                             // others: the trimmed payload, never empty

  friend bool operator==(const ServerControl&, const ServerControl&) = default;
};

// NotThisType for another type. Malformed for a 10100 without a token, or another kind
// whose payload is empty once surrounding whitespace is cut.
[[nodiscard]] DecodeOutcome<ServerControl> decode_server_control(const Frame& frame);

} // namespace kestrum::protocol
