#pragma once

// Channel kick (829) and channel invitations (430 between client and server, 10210 the
// invite command).
//
// Byte grammar (tokens of tokenize_payload):
//   829 in   = channel SP user [ SP reason ]
//       ; reason = payload_tail_after_tokens(payload, 2), empty when none: a quoted
//       ; last field loses its quotes, one that more words follow keeps its opening quote
//   430 in   = first SP second *( SP token )     ; later tokens ignored
//   10210 in = second SP first *( SP token )     ; the same two names, swapped
//   430 out  = inviter SP channel SP DQ text DQ SP "0" SP "0"
//
// Decoded fields are views into the frame's payload. Pure and thread-safe.

#include <string_view>

#include "protocol/frames/frame.hpp"
#include "protocol/frames/payload_fields.hpp"

namespace kestrum::protocol {

struct ChannelKick {
  std::string_view channel;
  std::string_view user;
  std::string_view reason; // empty when none was given

  friend bool operator==(const ChannelKick&, const ChannelKick&) = default;
};

// The two names of an invitation in the order of the 430 layout; a 10210 command
// writes them the other way round and is read back into this order.
struct ChannelInvite {
  std::string_view first;
  std::string_view second;

  friend bool operator==(const ChannelInvite&, const ChannelInvite&) = default;
};

// NotThisType unless 829; Malformed for fewer than two tokens.
[[nodiscard]] DecodeOutcome<ChannelKick> decode_kick(const Frame& frame);
// NotThisType unless 430 or 10210; Malformed for fewer than two tokens.
[[nodiscard]] DecodeOutcome<ChannelInvite> decode_channel_invite(const Frame& frame);

// The 430 invitation frame; fields are copied unchanged and only the text is quoted.
// Checks no size (the caller frames it).
[[nodiscard]] Frame encode_channel_invite(std::string_view inviter, std::string_view channel,
                                          std::string_view text);

} // namespace kestrum::protocol
