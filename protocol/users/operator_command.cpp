#include "protocol/users/operator_command.hpp"

namespace kestrum::protocol {

namespace {

DecodeOutcome<FirstTokenSplit> decode_split(const Frame& frame, MessageType type,
                                            std::size_t min_tokens) {
  if (!frame.is(type)) {
    return NotThisType{};
  }
  const auto split = split_first_token(frame.payload.view(), min_tokens);
  if (!split) {
    return Malformed{};
  }
  return *split;
}

} // namespace

std::optional<UserLevelChange> decode_set_user_level(std::string_view payload) {
  const TokenList tokens = tokenize_payload(payload);
  if (tokens.size() < 2) {
    return std::nullopt;
  }
  return UserLevelChange{tokens[0].in(payload), tokens[1].in(payload)};
}

DecodeOutcome<FirstTokenSplit> decode_redirect_client(const Frame& frame) {
  return decode_split(frame, MessageType::RedirectClient, 3);
}

DecodeOutcome<FirstTokenSplit> decode_cycle_client(const Frame& frame) {
  return decode_split(frame, MessageType::CycleClient, 2);
}

} // namespace kestrum::protocol
