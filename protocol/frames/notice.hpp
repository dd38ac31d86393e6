#pragma once

// Server notices: the error notice (404), wallops (627), announcements (628) and
// message 601.
//
// Byte grammar (SP = 0x20):
//   404 = text                    ; the text bytes, already in the session's encoding
//   627 = sender SP text
//   628 = sender SP text
//   601 = text SP number          ; number: unsigned 8-bit decimal
//
// Every field is copied byte for byte. Framing encoders return the frame's wire bytes
// under the connection's payload limit (see encode_frame); frame builders return a bare
// Frame, which cannot fail, for the caller to encode.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "protocol/frames/frame.hpp"

namespace kestrum::protocol {

// A 404 frame carrying `text`; PayloadTooLarge or MaxPayloadExceedsWireLimit as
// encode_frame fails.
[[nodiscard]] std::expected<SharedBytes, FrameCodecError>
encode_error_message(std::string_view text, std::size_t max_payload);
// The same wire bytes as an owned string, for callers that append frames to a buffer of
// their own.
[[nodiscard]] std::expected<std::string, FrameCodecError>
encode_error_message_value(std::string_view text, std::size_t max_payload);

// A frame of `message_type` whose payload is first, one space, second.
[[nodiscard]] Frame encode_sender_text(std::uint16_t message_type, std::string_view first,
                                       std::string_view second);
// A 627 (wallop) and a 628 (announcement) frame: sender, one space, text.
[[nodiscard]] Frame encode_wallop(std::string_view sender, std::string_view text);
[[nodiscard]] Frame encode_announce(std::string_view sender, std::string_view text);

// A 601 frame: text, one space, the number in decimal.
[[nodiscard]] std::expected<SharedBytes, FrameCodecError>
encode_link_speed_reply(std::string_view text, std::uint8_t number, std::size_t max_payload);

} // namespace kestrum::protocol
