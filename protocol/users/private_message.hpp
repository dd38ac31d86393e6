#pragma once

// Private messages (205).
//
// Byte grammar:
//   205 in  = target [ SP text ]     ; target is token 0; text is the rest of the payload
//                                    ; read by payload_tail_after_tokens(payload, 1), so a
//                                    ; quoted text running to the end loses its quotes
//   205 out = sender SP text         ; both written unchanged
//
// Decoded fields are views into the payload; the caller converts them with the
// session's text encoding.

#include <cstddef>
#include <expected>
#include <optional>
#include <string_view>

#include "protocol/frames/frame.hpp"
#include "protocol/frames/payload_fields.hpp"

namespace kestrum::protocol {

struct PrivateMessage {
  std::string_view target;  // token 0
  std::string_view text;    // the rest after token 0; empty when there is none
  std::string_view payload; // the whole payload, for relaying unchanged

  friend bool operator==(const PrivateMessage&, const PrivateMessage&) = default;
};

// NotThisType for another type; Malformed when the payload has no token.
[[nodiscard]] DecodeOutcome<PrivateMessage> decode_private_message(const Frame& frame);
// The same reading for a relayed payload of any type; none when it has no token.
[[nodiscard]] std::optional<PrivateMessage> parse_target_and_text(std::string_view payload);

// A 205 frame whose payload is `sender`, one space and `text`.
[[nodiscard]] std::expected<SharedBytes, FrameCodecError>
encode_private_message(std::string_view sender, std::string_view text, std::size_t max_payload);

} // namespace kestrum::protocol
