#pragma once

// The server ping (750): a client pings a server by name, and the server answers with
// the same message.
//
// Byte grammar:
//   750 in  = server [ SP ... ]   ; token 0 as tokenize_payload reads it; the rest is ignored
//   750 out = text                ; the given bytes, unchanged
//
// The decoded name is a view into the frame's payload.

#include <cstddef>
#include <expected>
#include <string_view>

#include "protocol/frames/frame.hpp"
#include "protocol/frames/payload_fields.hpp"

namespace kestrum::protocol {

// NotThisType for another type; Malformed when the payload has no token; else token 0.
[[nodiscard]] DecodeOutcome<std::string_view> decode_server_ping(const Frame& frame);

// A 750 frame carrying `text`, under the connection's payload limit.
[[nodiscard]] std::expected<SharedBytes, FrameCodecError>
encode_server_ping(std::string_view text, std::size_t max_payload);

} // namespace kestrum::protocol
