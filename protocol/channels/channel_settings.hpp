#pragma once

// Channel topic (410, both directions), channel level (823) and channel limit (826)
// commands.
//
// Byte grammar (tokens of tokenize_payload):
//   410 in       = channel [ SP topic ]
//       ; topic = payload_tail_after_tokens(payload, 1): a quoted last field loses its
//       ; quotes, and a lone DQ DQ is a present but empty topic
//   823, 826 in  = channel SP value *( SP token )
//       ; value = token 1, not parsed here; later tokens are not examined
//   410 out      = channel SP topic              ; both written unchanged
//
// Decoded fields are views into the frame's payload. Pure and thread-safe.

#include <cstddef>
#include <expected>
#include <optional>
#include <string_view>

#include "protocol/frames/frame.hpp"
#include "protocol/frames/payload_fields.hpp"

namespace kestrum::protocol {

struct ChannelTopicChange {
  std::string_view channel;
  std::optional<std::string_view> topic; // none: the topic is asked for, not set

  friend bool operator==(const ChannelTopicChange&, const ChannelTopicChange&) = default;
};

struct ChannelSettingValue {
  std::string_view channel;
  std::string_view value; // token 1 as sent; the caller parses the number

  friend bool operator==(const ChannelSettingValue&, const ChannelSettingValue&) = default;
};

// NotThisType unless 410; Malformed when the payload has no token.
[[nodiscard]] DecodeOutcome<ChannelTopicChange> decode_topic(const Frame& frame);
// NotThisType unless 823, respectively 826; Malformed for fewer than two tokens.
[[nodiscard]] DecodeOutcome<ChannelSettingValue> decode_channel_level(const Frame& frame);
[[nodiscard]] DecodeOutcome<ChannelSettingValue> decode_channel_limit(const Frame& frame);

// A 410 frame: channel SP topic, both copied unchanged. Fails only as encode_frame fails.
[[nodiscard]] std::expected<SharedBytes, FrameCodecError>
encode_topic(std::string_view channel, std::string_view topic, std::size_t max_payload);

} // namespace kestrum::protocol
