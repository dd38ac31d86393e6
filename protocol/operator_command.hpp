#pragma once

// Operator commands about one user: user level change (606), nuke (611), and the
// redirect (821) and cycle (822) of a client.
//
// Byte grammar (SP = 0x20; tokens as tokenize_payload reads them):
//   606 = target SP level [ SP ... ]
//   611 = target [ SP ... ]
//   821 = target SP rest      ; rest from token 1 on, at least 3 tokens in all
//   822 = target SP rest      ; at least 2 tokens in all
//   606, 611 over a server link = origin SP <client payload>   ; split at the first space
//
// Decoded fields are views into the frame's payload.

#include <optional>
#include <string_view>

#include "protocol/frame.hpp"
#include "protocol/linked_form.hpp"
#include "protocol/payload_fields.hpp"

namespace kestrum::protocol {

struct UserLevelChange {
  std::string_view target;  // token 0
  std::string_view level;   // token 1, unparsed
  std::string_view payload; // the whole payload

  friend bool operator==(const UserLevelChange&, const UserLevelChange&) = default;
};

struct NukeRequest {
  std::string_view target;  // token 0
  std::string_view payload; // the whole payload

  friend bool operator==(const NukeRequest&, const NukeRequest&) = default;
};

// NotThisType for another type; Malformed with fewer than two tokens.
[[nodiscard]] DecodeOutcome<UserLevelChange> decode_message_606(const Frame& frame);
// NotThisType for another type; Malformed without a token.
[[nodiscard]] DecodeOutcome<NukeRequest> decode_message_611(const Frame& frame);

// The link forms: none for another type, a payload without a space or starting with
// one, or a rest that the client decoder does not parse.
[[nodiscard]] std::optional<Linked<UserLevelChange>> decode_linked_message_606(const Frame& frame);
[[nodiscard]] std::optional<Linked<NukeRequest>> decode_linked_message_611(const Frame& frame);

// Token 0 and the rest (split_first_token); Malformed when that gives none, that is with
// fewer than 3 (821) or 2 (822) tokens or nothing to cut after token 0.
[[nodiscard]] DecodeOutcome<FirstTokenSplit> decode_message_821(const Frame& frame);
[[nodiscard]] DecodeOutcome<FirstTokenSplit> decode_message_822(const Frame& frame);

} // namespace kestrum::protocol
