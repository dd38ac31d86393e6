#pragma once

// Frames for the codec tests: a decoded frame built from a type and payload, the wire
// bytes of a frame, and the payload of an encoded one.

#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/frames/frame.hpp"
#include "protocol/frames/message_type.hpp"
#include "protocol/frames/shared_bytes.hpp"
#include "support/wire_frames.hpp"

namespace kestrum::protocol {

// A received frame holding its own copy of `payload`.
inline Frame frame_of(std::uint16_t type, std::string_view payload) {
  return Frame{type, SharedBytes::copy_of(payload)};
}

inline Frame frame_of(MessageType type, std::string_view payload) {
  return frame_of(wire(type), payload);
}

using test_frames::frame_bytes;

// The payload of an encoded frame (its wire bytes after the header).
inline std::string payload_of(const SharedBytes& frame) {
  return std::string(frame.view().substr(kFrameHeaderSize));
}

} // namespace kestrum::protocol
