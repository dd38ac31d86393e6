#include "protocol/session/password_check.hpp"

namespace kestrum::protocol {

DecodeOutcome<PasswordCheck> decode_password_check(const Frame& frame) {
  if (!frame.is(MessageType::PasswordCheck)) {
    return NotThisType{};
  }
  const std::string_view payload = frame.payload.view();
  const TokenList tokens = tokenize_payload(payload);
  if (tokens.size() < 2) {
    return Malformed{};
  }
  return PasswordCheck{std::string(tokens[0].in(payload)), std::string(tokens[1].in(payload))};
}

SharedBytes encode_password_check_reply() {
  return encode_empty_frame(wire(MessageType::PasswordCheckReply));
}

} // namespace kestrum::protocol
