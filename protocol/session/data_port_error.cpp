#include "protocol/session/data_port_error.hpp"

#include <string>

namespace kestrum::protocol {

DecodeOutcome<DataPortError> decode_data_port_error(const Frame& frame) {
  if (!frame.is(MessageType::DataPortError)) {
    return NotThisType{};
  }
  const std::string_view payload = frame.payload.view();
  const TokenList tokens = tokenize_payload(payload);
  if (tokens.empty()) {
    return Malformed{};
  }
  DataPortError message{tokens[0].in(payload), std::nullopt};
  if (const auto tail = payload_tail_after_tokens(payload, 1)) {
    message.rest = tail->in(payload);
  }
  return message;
}

Frame encode_data_port_error(std::string_view nick, std::optional<std::string_view> rest) {
  std::string payload;
  payload.reserve(nick.size() + (rest ? rest->size() + 1 : 0));
  payload += nick;
  if (rest) {
    payload += ' ';
    payload += *rest;
  }
  return Frame{wire(MessageType::DataPortError), SharedBytes::freeze(std::move(payload))};
}

} // namespace kestrum::protocol
