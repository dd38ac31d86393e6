/*
 * Decodes the channel setting frames and builds the outgoing topic frame. The decoders check the
 * frame type before they read the payload, then split it into tokens and turn token positions into
 * views, so a result is usable only while the frame's bytes live. Level and limit share one reader
 * and differ only by type; topic has its own because its value may be absent.
 */
#include "protocol/channels/channel_settings.hpp"

#include <string>

namespace kestrum::protocol {

namespace {

DecodeOutcome<ChannelSettingValue> decode_setting_value(const Frame& frame, MessageType type) {
  if (!frame.is(type)) {
    return NotThisType{};
  }
  const std::string_view payload = frame.payload.view();
  const TokenList tokens = tokenize_payload(payload);
  if (tokens.size() < 2) {
    return Malformed{};
  }
  return ChannelSettingValue{tokens[0].in(payload), tokens[1].in(payload)};
}

} // namespace

DecodeOutcome<ChannelTopicChange> decode_topic(const Frame& frame) {
  if (!frame.is(MessageType::ChannelTopic)) {
    return NotThisType{};
  }
  const std::string_view payload = frame.payload.view();
  const TokenList tokens = tokenize_payload(payload);
  if (tokens.empty()) {
    return Malformed{};
  }
  ChannelTopicChange change{tokens[0].in(payload), std::nullopt};
  // With "#a" alone the topic stays unset; "#a hello all" takes the whole tail "hello all", not
  // just token 1.
  if (tokens.size() >= 2) {
    if (const auto tail = payload_tail_after_tokens(payload, 1)) {
      change.topic = tail->in(payload);
    }
  }
  return change;
}

DecodeOutcome<ChannelSettingValue> decode_channel_level(const Frame& frame) {
  return decode_setting_value(frame, MessageType::ChannelLevel);
}

DecodeOutcome<ChannelSettingValue> decode_channel_limit(const Frame& frame) {
  return decode_setting_value(frame, MessageType::ChannelLimit);
}

std::expected<SharedBytes, FrameCodecError>
encode_topic(std::string_view channel, std::string_view topic, std::size_t max_payload) {
  return encode_frame_of_parts(wire(MessageType::ChannelTopic), {channel, " ", topic}, max_payload);
}

} // namespace kestrum::protocol
