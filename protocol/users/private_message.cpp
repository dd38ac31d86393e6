/*
 * Turns private message payloads into views of target and text, and builds the outgoing form.
 * decode_private_message checks the frame type, then leaves the reading to parse_target_and_text,
 * which has no type check and so can take any payload.
 */
#include "protocol/users/private_message.hpp"

#include <string>

namespace kestrum::protocol {

std::optional<PrivateMessage> parse_target_and_text(std::string_view payload) {
  const std::optional<HeadAndTail> split = first_token_and_tail(payload);
  if (!split) {
    return std::nullopt;
  }
  // "bob hi there" gives target "bob" and text "hi there"; "bob" alone still succeeds, with an
  // empty text.
  return PrivateMessage{
      .target = split->head.in(payload),
      .text = split->tail ? split->tail->in(payload) : std::string_view{},
      .payload = payload,
  };
}

DecodeOutcome<PrivateMessage> decode_private_message(const Frame& frame) {
  if (!frame.is(MessageType::PrivateMessage)) {
    return NotThisType{};
  }
  auto message = parse_target_and_text(frame.payload.view());
  if (!message) {
    return Malformed{};
  }
  // The views point into the frame's bytes and are valid only while those bytes live.
  return *message;
}

std::expected<SharedBytes, FrameCodecError>
encode_private_message(std::string_view sender, std::string_view text, std::size_t max_payload) {
  std::string payload;
  payload.reserve(sender.size() + 1 + text.size());
  payload += sender;
  payload += ' ';
  payload += text;
  return encode_frame(wire(MessageType::PrivateMessage), payload, max_payload);
}

} // namespace kestrum::protocol
