#include "protocol/operator_command.hpp"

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

DecodeOutcome<UserLevelChange> decode_message_606(const Frame& frame) {
  return decode_leading_tokens<UserLevelChange, 2>(frame, MessageType::SetUserLevel);
}

DecodeOutcome<NukeRequest> decode_message_611(const Frame& frame) {
  return decode_leading_tokens<NukeRequest, 1>(frame, MessageType::NukeUser);
}

std::optional<Linked<UserLevelChange>> decode_linked_message_606(const Frame& frame) {
  if (!frame.is(MessageType::SetUserLevel)) {
    return std::nullopt;
  }
  return decode_linked(split_origin_at_first_space(frame), decode_message_606);
}

std::optional<Linked<NukeRequest>> decode_linked_message_611(const Frame& frame) {
  if (!frame.is(MessageType::NukeUser)) {
    return std::nullopt;
  }
  return decode_linked(split_origin_at_first_space(frame), decode_message_611);
}

DecodeOutcome<FirstTokenSplit> decode_message_821(const Frame& frame) {
  return decode_split(frame, MessageType::RedirectClient, 3);
}

DecodeOutcome<FirstTokenSplit> decode_message_822(const Frame& frame) {
  return decode_split(frame, MessageType::CycleClient, 2);
}

} // namespace kestrum::protocol
