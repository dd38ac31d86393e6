#include "protocol/moderation_request.hpp"

namespace kestrum::protocol {

namespace {

std::optional<Message610> parse_610(std::string_view payload) {
  const TokenList tokens = tokenize_payload(payload);
  if (tokens.empty()) {
    return std::nullopt;
  }
  return Message610{tokens[0].in(payload), payload};
}

std::optional<Message753> parse_753(std::string_view payload) {
  const TokenList tokens = tokenize_payload(payload);
  if (tokens.size() < 2) {
    return std::nullopt;
  }
  return Message753{tokens[0].in(payload), tokens[1].in(payload), payload};
}

} // namespace

DecodeOutcome<Message610> decode_message_610(const Frame& frame) {
  if (!frame.is(MessageType::KillUser)) {
    return NotThisType{};
  }
  auto message = parse_610(frame.payload.view());
  if (!message) {
    return Malformed{};
  }
  return *message;
}

std::optional<LinkedMessage610> decode_linked_message_610(const Frame& frame) {
  if (!frame.is(MessageType::KillUser)) {
    return std::nullopt;
  }
  const auto split = split_link_sender(frame.payload.view());
  if (!split) {
    return std::nullopt;
  }
  const auto message = parse_610(split->rest);
  if (!message) {
    return std::nullopt;
  }
  return LinkedMessage610{split->sender, *message};
}

DecodeOutcome<Message753> decode_message_753(const Frame& frame) {
  if (!frame.is(MessageType::AlterPassword)) {
    return NotThisType{};
  }
  auto message = parse_753(frame.payload.view());
  if (!message) {
    return Malformed{};
  }
  return *message;
}

std::optional<LinkedMessage753> decode_linked_message_753(const Frame& frame) {
  if (!frame.is(MessageType::AlterPassword)) {
    return std::nullopt;
  }
  const auto split = split_link_sender(frame.payload.view());
  if (!split) {
    return std::nullopt;
  }
  const auto message = parse_753(split->rest);
  if (!message) {
    return std::nullopt;
  }
  return LinkedMessage753{split->sender, *message};
}

} // namespace kestrum::protocol
