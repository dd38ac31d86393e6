#pragma once

// Channel operator grants (10204 op, 10205 deop) and voice grants (10211 voice, 10212
// unvoice), client to server.
//
// Byte grammar:
//   10204, 10205 = channel 1*( SP user )
//       ; tokens of tokenize_payload: channel = token 0 (non-empty), users = tokens 1
//       ; to the last, in order, empty ones included (a space at a token start is
//       ; content, so "a  b" gives the users "a" and " b")
//   10211, 10212 = *ws channel 1*( 1*ws user ) *ws
//       ; ASCII words (protocol/frames/ascii_words.hpp: ws = TAB / LF / FF / CR / SP); quotes
//       ; have no meaning; at least the channel and one user
//
// Operator grants are views into the frame's payload; voice grants are copied byte
// strings. The caller converts them with the session's text encoding. Pure and
// thread-safe.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/frames/frame.hpp"
#include "protocol/frames/payload_fields.hpp"

namespace kestrum::protocol {

struct ChannelOperatorGrant {
  enum class Kind : std::uint8_t { Op = 0, Deop = 1 }; // 10204, 10205
  std::string_view channel;
  std::vector<std::string_view> users;
  Kind kind = Kind::Op;

  friend bool operator==(const ChannelOperatorGrant&, const ChannelOperatorGrant&) = default;
};

struct ChannelVoiceGrant {
  enum class Kind : std::uint8_t { Voice = 0, Unvoice = 1 }; // 10211, 10212
  std::string channel;
  std::vector<std::string> users;
  Kind kind = Kind::Voice;

  friend bool operator==(const ChannelVoiceGrant&, const ChannelVoiceGrant&) = default;
};

// NotThisType for types other than 10204 and 10205; Malformed for fewer than two
// tokens or an empty token 0.
[[nodiscard]] DecodeOutcome<ChannelOperatorGrant> decode_channel_operator_grant(const Frame& frame);

// NotThisType for types other than 10211 and 10212; Malformed for fewer than two words.
[[nodiscard]] DecodeOutcome<ChannelVoiceGrant> decode_channel_voice_grant(const Frame& frame);

} // namespace kestrum::protocol
