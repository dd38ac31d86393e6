#pragma once

// Two server-link messages read by linked command execution: 8002 (a word and the text
// after it) and 8028 (two words; a channel's flood text as the link relays it).
//
// Byte grammar (SP = 0x20; tokens as tokenize_payload reads them):
//   8002 = first [ SP rest ]        ; rest: payload_tail_after_tokens(payload, 1)
//   8028 = first SP second [ SP ... ]
//
// Decoded fields are views into the frame's payload.

#include <optional>
#include <string_view>

#include "protocol/frame.hpp"
#include "protocol/payload_fields.hpp"

namespace kestrum::protocol {

struct LinkMessage8028 {
  std::string_view first;  // token 0
  std::string_view second; // token 1

  friend bool operator==(const LinkMessage8028&, const LinkMessage8028&) = default;
};

// Tokens 0 and 1; none for another type or fewer than two tokens.
[[nodiscard]] std::optional<LinkMessage8028> decode_link_message_8028(const Frame& frame);

// Token 0 and the rest from token 1 on (empty when there is none); none for another type
// or a payload without a token.
[[nodiscard]] std::optional<FirstTokenSplit> decode_link_message_8002(const Frame& frame);

} // namespace kestrum::protocol
