#include "protocol/frames/payload_request.hpp"

namespace kestrum::protocol {

namespace {

DecodeOutcome<std::string_view> payload_with_a_token(const Frame& frame, MessageType type) {
  if (!frame.is(type)) {
    return NotThisType{};
  }
  const std::string_view payload = frame.payload.view();
  if (tokenize_payload(payload).empty()) {
    return Malformed{};
  }
  return payload;
}

} // namespace

DecodeOutcome<std::string_view> decode_whois_request(const Frame& frame) {
  return payload_with_a_token(frame, MessageType::Whois);
}

DecodeOutcome<std::string_view> decode_who_was_request(const Frame& frame) {
  return payload_with_a_token(frame, MessageType::WhoWas);
}

std::optional<std::string_view> decode_config_variable_request(const Frame& frame) {
  return frame.payload_if(MessageType::ConfigVariable);
}

std::optional<std::string_view> decode_server_console_list_request(const Frame& frame) {
  return frame.payload_if(MessageType::ServerConsoleList);
}

std::optional<std::string_view> decode_allowed_list_request(const Frame& frame) {
  return frame.payload_if(MessageType::AllowedList);
}

std::optional<FilenameBlockRequest> decode_filename_block_request(const Frame& frame) {
  if (!frame.is(MessageType::FilenameBlockAdd) && !frame.is(MessageType::FilenameBlockRemove) &&
      !frame.is(MessageType::FilenameBlockList)) {
    return std::nullopt;
  }
  return FilenameBlockRequest{frame.message_type, frame.payload.view()};
}

std::optional<std::expected<SharedBytes, FrameCodecError>>
answer_fixed_answer_query(const Frame& frame, std::size_t max_payload) {
  if (!frame.is(MessageType::FixedAnswerQuery)) {
    return std::nullopt;
  }
  return encode_frame(wire(MessageType::FixedAnswer), kFixedAnswerPayload, max_payload);
}

} // namespace kestrum::protocol
