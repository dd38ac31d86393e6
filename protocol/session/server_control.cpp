#include "protocol/session/server_control.hpp"

#include "protocol/frames/ascii_words.hpp"

namespace kestrum::protocol {

namespace {

std::string_view trim_ascii_whitespace(std::string_view text) noexcept {
  while (!text.empty() && is_ascii_whitespace(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && is_ascii_whitespace(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

} // namespace

DecodeOutcome<ServerControl> decode_server_control(const Frame& frame) {
  ServerControlKind kind = ServerControlKind::Connect;
  if (frame.is(MessageType::ServerConnect)) {
    kind = ServerControlKind::Connect;
  } else if (frame.is(MessageType::ServerDisconnect)) {
    kind = ServerControlKind::Disconnect;
  } else if (frame.is(MessageType::ServerKill)) {
    kind = ServerControlKind::Kill;
  } else if (frame.is(MessageType::ServerRemove)) {
    kind = ServerControlKind::Remove;
  } else {
    return NotThisType{};
  }
  const std::string_view payload = frame.payload.view();
  if (kind == ServerControlKind::Connect) {
    const TokenList tokens = tokenize_payload(payload);
    if (tokens.empty()) {
      return Malformed{};
    }
    return ServerControl{kind, tokens[0].in(payload)};
  }
  const std::string_view argument = trim_ascii_whitespace(payload);
  if (argument.empty()) {
    return Malformed{};
  }
  return ServerControl{kind, argument};
}

} // namespace kestrum::protocol
