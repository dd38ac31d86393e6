/*
 * Splits a registration request into a required target and up to three optional fields, each left
 * unset when its token is absent.
 */
#include "protocol/users/targeted_command.hpp"

namespace kestrum::protocol {

DecodeOutcome<TargetedCommand> decode_register_user_request(const Frame& frame) {
  if (!frame.is(MessageType::RegisterUser)) {
    return NotThisType{};
  }
  const std::string_view payload = frame.payload.view();
  const TokenList tokens = tokenize_payload(payload);
  if (tokens.empty()) {
    return Malformed{};
  }
  TargetedCommand command;
  command.target = tokens[0].in(payload);
  // The command holds a share of the bytes its views point into, so they stay valid after the
  // frame is gone.
  command.payload = frame.payload;
  if (tokens.size() >= 2) {
    command.second = tokens[1].in(payload);
  }
  if (tokens.size() >= 3) {
    command.third = tokens[2].in(payload);
  }
  if (tokens.size() >= 4) {
    command.fourth = tokens[3].in(payload);
  }
  return command;
}

} // namespace kestrum::protocol
