#include "protocol/link_command.hpp"

namespace kestrum::protocol {

std::optional<LinkMessage8028> decode_link_message_8028(const Frame& frame) {
  if (!frame.is(MessageType::LinkMessage8028)) {
    return std::nullopt;
  }
  const std::string_view payload = frame.payload.view();
  const TokenList tokens = tokenize_payload(payload);
  if (tokens.size() < 2) {
    return std::nullopt;
  }
  return LinkMessage8028{tokens[0].in(payload), tokens[1].in(payload)};
}

std::optional<FirstTokenSplit> decode_link_message_8002(const Frame& frame) {
  if (!frame.is(MessageType::LinkMessage8002)) {
    return std::nullopt;
  }
  const std::string_view payload = frame.payload.view();
  const TokenList tokens = tokenize_payload(payload);
  if (tokens.empty()) {
    return std::nullopt;
  }
  const auto tail = payload_tail_after_tokens(payload, 1);
  return FirstTokenSplit{tokens[0].in(payload), tail ? tail->in(payload) : std::string_view{}};
}

} // namespace kestrum::protocol
