/*
 * Reads channel text frames and builds the outgoing ones. Public lines are split at the first
 * space alone, so their text passes through byte for byte; the other decoders use the payload
 * tokenizer and so take account of quotes. Emote text comes back in a new quoted string, while the
 * other decoded fields are views that need the frame's bytes to stay alive. Both encoders go
 * through one helper that joins channel, sender and text.
 */
#include "protocol/channels/channel_text.hpp"
#include "encoding/space_words.hpp"

#include <algorithm>
#include <optional>

namespace kestrum::protocol {

namespace {

std::expected<SharedBytes, FrameCodecError>
encode_channel_line(MessageType type, std::string_view channel, std::string_view sender,
                    std::string_view text, std::size_t max_payload) {
  std::string payload;
  // This is the exact final size, so the appends need no regrowth: "#a", "bob" and "hi" take 2 + 1
  // + 3 + 1 + 2 = 9 bytes.
  payload.reserve(channel.size() + 1 + sender.size() + 1 + text.size());
  payload += channel;
  payload += ' ';
  payload += sender;
  payload += ' ';
  payload += text;
  return encode_frame(wire(type), payload, max_payload);
}

} // namespace

DecodeOutcome<ChannelText> decode_channel_line(const Frame& frame) {
  if (!frame.is(MessageType::ChannelPublicSend) && !frame.is(MessageType::ChannelPublic)) {
    return NotThisType{};
  }
  const std::string_view payload = frame.payload.view();
  const std::optional<encoding::WordAndRest> parts = encoding::split_first_word(payload);
  if (!parts || parts->word.empty()) {
    return Malformed{};
  }
  const std::string_view text = parts->rest;
  // The cast matters where char is signed: byte 0xE9 would compare as -23 there, and a text made
  // only of such bytes would be refused as blank.
  const bool visible = std::any_of(text.begin(), text.end(),
                                   [](char c) { return static_cast<unsigned char>(c) > 0x20; });
  if (!visible) {
    return Malformed{};
  }
  return ChannelText{parts->word, text};
}

DecodeOutcome<ChannelQuotedText> decode_channel_text(const Frame& frame, std::uint16_t message_type,
                                                     bool allow_empty) {
  if (frame.message_type != message_type) {
    return NotThisType{};
  }
  const std::string_view payload = frame.payload.view();
  const TokenList tokens = tokenize_payload(payload);
  if (tokens.empty()) {
    return Malformed{};
  }
  // The token count alone does not prove there is a channel, because a token can be an empty
  // range.
  if (!allow_empty && (tokens[0].start == tokens[0].end || tokens.size() == 1)) {
    return Malformed{};
  }
  std::string_view text;
  // "#a waves" takes token 1 as it is; "#a waves to bob" has four tokens, so the text is the tail
  // "waves to bob".
  if (tokens.size() == 2) {
    text = tokens[1].in(payload);
  } else if (tokens.size() > 2) {
    // More fields follow token 1, so the tail always exists; a quoted token 1 that is
    // not last keeps its opening quote.
    if (const auto tail = payload_tail_after_tokens(payload, 1)) {
      text = tail->in(payload);
    }
  }
  // Token 1 may itself be empty, so having two tokens does not yet mean there is a text.
  if (!allow_empty && text.empty()) {
    return Malformed{};
  }
  std::string quoted;
  quoted.reserve(text.size() + 2);
  quoted += '"';
  quoted += text;
  quoted += '"';
  return ChannelQuotedText{tokens[0].in(payload), std::move(quoted)};
}

DecodeOutcome<ChannelQuotedText> decode_emote(const Frame& frame) {
  return decode_channel_text(frame, wire(MessageType::ChannelEmote), true);
}

DecodeOutcome<ChannelQuotedText> decode_channel_operator_emote(const Frame& frame) {
  return decode_channel_text(frame, wire(MessageType::ChannelOperatorEmote), false);
}

DecodeOutcome<ChannelText> decode_channel_wallop(const Frame& frame) {
  if (!frame.is(MessageType::ChannelWallop)) {
    return NotThisType{};
  }
  const std::string_view payload = frame.payload.view();
  const TokenList tokens = tokenize_payload(payload);
  if (tokens.size() < 2 || tokens[0].start == tokens[0].end) {
    return Malformed{};
  }
  const auto tail = payload_tail_after_tokens(payload, 1);
  // The tail can exist and still be an empty range, so both cases are tested before it is used.
  if (!tail || tail->start == tail->end) {
    return Malformed{};
  }
  return ChannelText{tokens[0].in(payload), tail->in(payload)};
}

std::expected<SharedBytes, FrameCodecError> encode_public_message(std::string_view channel,
                                                                  std::string_view sender,
                                                                  std::string_view text,
                                                                  std::size_t max_payload) {
  return encode_channel_line(MessageType::ChannelPublic, channel, sender, text, max_payload);
}

std::expected<SharedBytes, FrameCodecError> encode_emote(std::string_view channel,
                                                         std::string_view sender,
                                                         std::string_view text,
                                                         std::size_t max_payload) {
  return encode_channel_line(MessageType::ChannelEmote, channel, sender, text, max_payload);
}

} // namespace kestrum::protocol
