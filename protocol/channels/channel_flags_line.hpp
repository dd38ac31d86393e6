#pragma once

// The channel state line that server links exchange as 8009 (channel voice) and 8010
// (channel public); both messages share this one layout. The meaning of the number and
// the two flags belongs to the link code; this file only fixes their bytes.
//
// Byte grammar (tokens of tokenize_payload):
//   in  = channel SP nick SP number SP flag_a SP flag_b *( SP token )
//         ; five non-empty tokens needed; a flag is true exactly when its token is the
//         ; single byte "1" ("0", "01", "true" all read as false); later tokens ignored
//   out = channel SP nick SP number SP ( "1" / "0" ) SP digit
//         ; number: signed decimal ("-" before a negative value); digit: "0" or "1"
//
// Decoded fields are views into the frame's payload. Pure and thread-safe.

#include <cstdint>
#include <optional>
#include <string_view>

#include "protocol/frames/frame.hpp"

namespace kestrum::protocol {

struct ChannelFlagsLine {
  std::string_view channel; // token 0
  std::string_view nick;    // token 1
  std::string_view number;  // token 2, not parsed (the link code reads it strictly)
  bool flag_a = false;      // token 3 is "1"
  bool flag_b = false;      // token 4 is "1"

  friend bool operator==(const ChannelFlagsLine&, const ChannelFlagsLine&) = default;
};

// The line of a frame of `type` (ChannelVoiceLine or ChannelPublicLine); none for
// another type and for a payload with fewer than five tokens or an empty one among the
// first five (the two cases are not told apart).
[[nodiscard]] std::optional<ChannelFlagsLine> decode_channel_flags_line(const Frame& frame,
                                                                        MessageType type);

// A frame of `type` holding the out form above: channel, nick, number, "1" or "0" for
// `flag`, and `digit`, which must be 0 or 1. Checks no size (the caller frames it).
[[nodiscard]] Frame build_channel_flags_line(MessageType type, std::string_view channel,
                                             std::string_view nick, std::int64_t number, bool flag,
                                             std::uint8_t digit);

} // namespace kestrum::protocol
