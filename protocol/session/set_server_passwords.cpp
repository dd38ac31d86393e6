#include "protocol/session/set_server_passwords.hpp"

namespace kestrum::protocol {

DecodeOutcome<std::string> decode_set_server_passwords(const Frame& frame) {
  if (!frame.is(MessageType::SetServerPasswords)) {
    return NotThisType{};
  }
  const std::string_view payload = frame.payload.view();
  const TokenList tokens = tokenize_payload(payload);
  if (tokens.empty()) {
    return Malformed{};
  }
  return std::string(tokens[0].in(payload));
}

} // namespace kestrum::protocol
