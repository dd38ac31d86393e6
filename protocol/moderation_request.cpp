#include "protocol/moderation_request.hpp"

namespace kestrum::protocol {

DecodeOutcome<Message753> decode_alter_password(const Frame& frame) {
  if (!frame.is(MessageType::AlterPassword)) {
    return NotThisType{};
  }
  const std::string_view payload = frame.payload.view();
  const TokenList tokens = tokenize_payload(payload);
  if (tokens.size() < 2) {
    return Malformed{};
  }
  return Message753{tokens[0].in(payload), tokens[1].in(payload), payload, tokens.size() > 2};
}

std::optional<Linked<Message753>> decode_linked_alter_password(const Frame& frame) {
  if (!frame.is(MessageType::AlterPassword)) {
    return std::nullopt;
  }
  return decode_linked(split_origin_at_first_space(frame), decode_alter_password);
}

} // namespace kestrum::protocol
