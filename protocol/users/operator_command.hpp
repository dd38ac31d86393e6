#pragma once

// Operator commands about one user: the fields of a user level change (606), and the
// redirect (821) and cycle (822) of a client.
//
// Byte grammar (SP = 0x20; tokens as tokenize_payload reads them):
//   606 = target SP level [ SP ... ]
//   821 = target SP rest      ; rest from token 1 on, at least 3 tokens in all
//   822 = target SP rest      ; at least 2 tokens in all
//
// A 606 is read from its payload alone: the command answers a payload that does not read
// itself, whether it came from a client or, after the sender's name, over a server link.
// Decoded fields are views into the payload.

#include <optional>
#include <string_view>

#include "protocol/frames/frame.hpp"
#include "protocol/frames/payload_fields.hpp"

namespace kestrum::protocol {

struct UserLevelChange {
  std::string_view target; // token 0
  std::string_view level;  // token 1, unparsed

  friend bool operator==(const UserLevelChange&, const UserLevelChange&) = default;
};

// Tokens 0 and 1 of a 606 payload (later tokens are ignored); none with fewer than two.
[[nodiscard]] std::optional<UserLevelChange> decode_set_user_level(std::string_view payload);

// Token 0 and the rest (split_first_token); Malformed when that gives none, that is with
// fewer than 3 (821) or 2 (822) tokens or nothing to cut after token 0.
[[nodiscard]] DecodeOutcome<FirstTokenSplit> decode_redirect_client(const Frame& frame);
[[nodiscard]] DecodeOutcome<FirstTokenSplit> decode_cycle_client(const Frame& frame);

} // namespace kestrum::protocol
