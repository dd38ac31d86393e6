#pragma once

// Two server-link messages read by linked command execution: 8002 (a user name and the
// note after it) and 8028 (a channel and the line flooded to it, as the link relays it:
// the line is written unquoted, so it runs to the end of the payload).
//
// Byte grammar (SP = 0x20; tokens as tokenize_payload reads them):
//   8002 = first SP rest            ; rest: payload_tail_after_tokens(payload, 1)
//   8028 = first SP rest            ; the same
//
// Decoded fields are views into the frame's payload.

#include <optional>
#include <string_view>

#include "protocol/frames/frame.hpp"
#include "protocol/frames/payload_fields.hpp"

namespace kestrum::protocol {

// Token 0 and the rest from token 1 on (split_first_token with two tokens at least); none
// for another type or a payload with fewer than two tokens.
[[nodiscard]] std::optional<FirstTokenSplit> decode_link_channel_text(const Frame& frame);
[[nodiscard]] std::optional<FirstTokenSplit> decode_link_timed_note(const Frame& frame);

} // namespace kestrum::protocol
