#pragma once

// Encoding a prepared frame where a failure is only reported, never answered: the
// caller logs the failure with the frame's type and length and sends nothing (the
// client-extension settings reply is sent this way).
//
// The protocol library writes no diagnostic lines; it hands the whole condition back
// so the server writes the line (for the settings reply:
// "KESTRUM_XKP_SETTINGS_DEGRADED error_id=frame message_type=<message_type>
// length=<payload_length> error=<error_text(error)>").

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

#include "protocol/frames/frame.hpp"

namespace kestrum::protocol {

// A frame that could not be encoded: its type, its payload length, and why.
struct FrameEncodeFailure {
  std::uint16_t message_type = 0;
  std::size_t payload_length = 0;
  FrameCodecError error;

  friend bool operator==(const FrameEncodeFailure&, const FrameEncodeFailure&) = default;
};

// The display text of the wrapped FrameCodecError.
[[nodiscard]] std::string error_text(const FrameEncodeFailure& failure);
// E.g. "FrameEncodeFailure { message_type: 9208, length: 70000, error: PayloadTooLarge {
// ... } }".
[[nodiscard]] std::string error_debug(const FrameEncodeFailure& failure);

// encode_frame(frame, max_payload), with the frame's type and payload length attached to
// a failure.
[[nodiscard]] std::expected<SharedBytes, FrameEncodeFailure>
encode_frame_reporting(const Frame& frame, std::size_t max_payload);

} // namespace kestrum::protocol
