#pragma once

// The ignore list commands (client to server).
//
// Byte grammar:
//   320 list, 326 clear = any payload (ignored)
//   322 add, 323 remove = nick   ; the whole payload; it must hold at least one token
//
// The payload of Add and Remove is a view into the frame.

#include <cstdint>
#include <string_view>

#include "protocol/frames/frame.hpp"
#include "protocol/frames/payload_fields.hpp"

namespace kestrum::protocol {

struct IgnoreMessage {
  enum class Kind : std::uint8_t { List, Add, Remove, Clear };
  Kind kind = Kind::List;
  std::string_view payload; // Add and Remove only; empty for List and Clear

  friend bool operator==(const IgnoreMessage&, const IgnoreMessage&) = default;
};

// NotThisType for types other than 320, 322, 323 and 326; Malformed for an Add or
// Remove whose payload holds no token.
[[nodiscard]] DecodeOutcome<IgnoreMessage> decode_ignore_message(const Frame& frame);

} // namespace kestrum::protocol
