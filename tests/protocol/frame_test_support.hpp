#pragma once

// Frames for the codec tests: a decoded frame built from a type and payload, the wire
// bytes of a frame, and the payload of an encoded one.

#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/frame.hpp"
#include "protocol/message_type.hpp"
#include "protocol/shared_bytes.hpp"

namespace kestrum::protocol {

// A received frame holding its own copy of `payload`.
inline Frame frame_of(std::uint16_t type, std::string_view payload) {
  return Frame{type, SharedBytes::copy_of(payload)};
}

inline Frame frame_of(MessageType type, std::string_view payload) {
  return frame_of(wire(type), payload);
}

// The wire bytes of one frame: little-endian length and type, then the payload.
inline std::string frame_bytes(std::uint16_t type, std::string_view payload) {
  std::string out;
  out += static_cast<char>(payload.size() & 0xFF);
  out += static_cast<char>(payload.size() >> 8);
  out += static_cast<char>(type & 0xFF);
  out += static_cast<char>(type >> 8);
  out += payload;
  return out;
}

// The payload of an encoded frame (its wire bytes after the header).
inline std::string payload_of(const SharedBytes& frame) {
  return std::string(frame.view().substr(kFrameHeaderSize));
}

} // namespace kestrum::protocol
