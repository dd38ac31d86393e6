#pragma once

// Administrative commands that name a target user: account removal (8124), account
// registration (10200) and the muzzle family (622 muzzle, 623 unmuzzle, 8108).
//
// Byte grammar (tokens as tokenize_payload reads them):
//   8124          = target [ SP ... ]                 ; later fields are the consumer's
//   10200         = target [ SP second [ SP third [ SP fourth [ SP ... ] ] ] ]
//   622/623/8108  = target [ SP ... ]
//   relayed over a server link:
//     8124, 622, 623 = origin SP <client payload>      ; split at the first space
//     10200          = origin-token <client payload>   ; split after token 0
//   8108 has no link form.
//
// Decoded fields are views into the frame's payload; `payload` shares the frame's
// bytes (no copy), so the consumer can read a reason or later field out of it.

#include <cstdint>
#include <optional>
#include <string_view>

#include "protocol/frame.hpp"
#include "protocol/linked_form.hpp"
#include "protocol/payload_fields.hpp"

namespace kestrum::protocol {

struct TargetedCommand {
  std::string_view target; // token 0, the user the command is about
  SharedBytes payload;     // the whole payload
  // 10200 only: tokens 1, 2 and 3 when the payload has that many tokens.
  std::optional<std::string_view> second;
  std::optional<std::string_view> third;
  std::optional<std::string_view> fourth;
  // The muzzle family only: 0 for 622, 1 for 623, 2 for 8108 (0 for the others).
  std::uint8_t kind = 0;

  friend bool operator==(const TargetedCommand&, const TargetedCommand&) = default;
};

// NotThisType for another type; Malformed when the payload has no token.
[[nodiscard]] DecodeOutcome<TargetedCommand> decode_message_8124(const Frame& frame);
// As 8124, plus `second` to `fourth`; tokens after the fourth are ignored.
[[nodiscard]] DecodeOutcome<TargetedCommand> decode_message_10200(const Frame& frame);
// 622, 623 and 8108, with `kind` set.
[[nodiscard]] DecodeOutcome<TargetedCommand> decode_muzzle(const Frame& frame);

// The link forms: none for another type, a payload that does not split, or a rest that
// the client decoder does not parse.
[[nodiscard]] std::optional<Linked<TargetedCommand>> decode_linked_message_8124(const Frame& frame);
[[nodiscard]] std::optional<Linked<TargetedCommand>>
decode_linked_message_10200(const Frame& frame);
// 622 and 623 only.
[[nodiscard]] std::optional<Linked<TargetedCommand>> decode_linked_muzzle(const Frame& frame);

} // namespace kestrum::protocol
