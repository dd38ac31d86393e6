#pragma once

// The friends command (8115, client to server).
//
// Byte grammar (WS = tab, line feed, form feed, carriage return or space):
//   8115 = *WS word [ 1*WS argument ] *WS
//   word = "add" / "remove" / "list" (ASCII case ignored) / any other word
//   argument = the rest, inner spaces kept, trailing WS removed
//
// The name is copied out of the frame.

#include <cstdint>
#include <string>

#include "protocol/frames/frame.hpp"
#include "protocol/frames/payload_fields.hpp"

namespace kestrum::protocol {

struct FriendsRequest {
  enum class Kind : std::uint8_t { Add, Remove, List, UnknownCommand };
  Kind kind = Kind::List;
  std::string name; // Add and Remove only

  friend bool operator==(const FriendsRequest&, const FriendsRequest&) = default;
};

// NotThisType for another type. Malformed for a blank payload, or "add" / "remove"
// without an argument. "list" ignores its argument; any other word is UnknownCommand.
[[nodiscard]] DecodeOutcome<FriendsRequest> decode_friends_request(const Frame& frame);

} // namespace kestrum::protocol
