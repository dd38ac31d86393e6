#include "protocol/session/server_ping.hpp"

namespace kestrum::protocol {

DecodeOutcome<std::string_view> decode_server_ping(const Frame& frame) {
  if (!frame.is(MessageType::ServerPing)) {
    return NotThisType{};
  }
  const std::string_view payload = frame.payload.view();
  const TokenList tokens = tokenize_payload(payload);
  if (tokens.empty()) {
    return Malformed{};
  }
  return tokens[0].in(payload);
}

std::expected<SharedBytes, FrameCodecError> encode_server_ping(std::string_view text,
                                                               std::size_t max_payload) {
  return encode_frame(wire(MessageType::ServerPing), text, max_payload);
}

} // namespace kestrum::protocol
