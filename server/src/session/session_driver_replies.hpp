#pragma once

// The answers the session driver gives to a few client frames itself:
//   215   -> an empty 217 (every phase)
//   4     -> the same frame back, unchanged (logged in)
//   10123 -> 10124 with the payload "0 0 0 0 0" (logged in)
// Each returns none for a frame of any other type, else the encoded answer under
// `max_payload` or the frame encoder's error. Pure.

#include <cstddef>
#include <expected>
#include <optional>

#include "protocol/frame.hpp"
#include "protocol/shared_bytes.hpp"

namespace kestrum {

using DriverReply = std::optional<std::expected<protocol::SharedBytes, protocol::FrameCodecError>>;

[[nodiscard]] DriverReply reply_to_215(const protocol::Frame& frame, std::size_t max_payload);
[[nodiscard]] DriverReply echo_message_4(const protocol::Frame& frame, std::size_t max_payload);
[[nodiscard]] DriverReply reply_to_10123(const protocol::Frame& frame, std::size_t max_payload);

} // namespace kestrum
