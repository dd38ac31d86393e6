#include "protocol/users/moderation_request.hpp"

namespace kestrum::protocol {

DecodeOutcome<AlterPasswordRequest> decode_alter_password(const Frame& frame) {
  if (!frame.is(MessageType::AlterPassword)) {
    return NotThisType{};
  }
  const std::string_view payload = frame.payload.view();
  const TokenList tokens = tokenize_payload(payload);
  if (tokens.size() < 2) {
    return Malformed{};
  }
  return AlterPasswordRequest{tokens[0].in(payload), tokens[1].in(payload), payload,
                              tokens.size() > 2};
}

std::optional<Linked<AlterPasswordRequest>> decode_linked_alter_password(const Frame& frame) {
  if (!frame.is(MessageType::AlterPassword)) {
    return std::nullopt;
  }
  return decode_linked(split_origin_at_first_space(frame), decode_alter_password);
}

} // namespace kestrum::protocol
