#include "protocol/targeted_command.hpp"

namespace kestrum::protocol {

namespace {

// Target and whole payload; none when the payload has no token. Fills the optional
// fields from the same token list when `with_extra_tokens` is set.
std::optional<TargetedCommand> read_targeted(const Frame& frame, bool with_extra_tokens) {
  const std::string_view payload = frame.payload.view();
  const TokenList tokens = tokenize_payload(payload);
  if (tokens.empty()) {
    return std::nullopt;
  }
  TargetedCommand command;
  command.target = tokens[0].in(payload);
  command.payload = frame.payload;
  if (with_extra_tokens) {
    if (tokens.size() >= 2) {
      command.second = tokens[1].in(payload);
    }
    if (tokens.size() >= 3) {
      command.third = tokens[2].in(payload);
    }
    if (tokens.size() >= 4) {
      command.fourth = tokens[3].in(payload);
    }
  }
  return command;
}

DecodeOutcome<TargetedCommand> outcome_of(std::optional<TargetedCommand> command) {
  if (!command) {
    return Malformed{};
  }
  return std::move(*command);
}

} // namespace

DecodeOutcome<TargetedCommand> decode_message_8124(const Frame& frame) {
  if (!frame.is(MessageType::Unregister)) {
    return NotThisType{};
  }
  return outcome_of(read_targeted(frame, false));
}

DecodeOutcome<TargetedCommand> decode_message_10200(const Frame& frame) {
  if (!frame.is(MessageType::RegisterUser)) {
    return NotThisType{};
  }
  return outcome_of(read_targeted(frame, true));
}

DecodeOutcome<TargetedCommand> decode_muzzle(const Frame& frame) {
  std::uint8_t kind = 0;
  if (frame.is(MessageType::Muzzle)) {
    kind = 0;
  } else if (frame.is(MessageType::Unmuzzle)) {
    kind = 1;
  } else if (frame.is(MessageType::Muzzle8108)) {
    kind = 2;
  } else {
    return NotThisType{};
  }
  auto command = read_targeted(frame, false);
  if (!command) {
    return Malformed{};
  }
  command->kind = kind;
  return std::move(*command);
}

std::optional<Linked<TargetedCommand>> decode_linked_message_8124(const Frame& frame) {
  if (!frame.is(MessageType::Unregister)) {
    return std::nullopt;
  }
  return decode_linked(split_origin_at_first_space(frame), decode_message_8124);
}

std::optional<Linked<TargetedCommand>> decode_linked_message_10200(const Frame& frame) {
  if (!frame.is(MessageType::RegisterUser)) {
    return std::nullopt;
  }
  return decode_linked(split_origin_token(frame), decode_message_10200);
}

std::optional<Linked<TargetedCommand>> decode_linked_muzzle(const Frame& frame) {
  if (!frame.is(MessageType::Muzzle) && !frame.is(MessageType::Unmuzzle)) {
    return std::nullopt;
  }
  return decode_linked(split_origin_at_first_space(frame), decode_muzzle);
}

} // namespace kestrum::protocol
