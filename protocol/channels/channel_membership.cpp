/*
 * Reads the names list request and writes member lines and the end of the list. Every member line
 * goes through one encoder that takes the message type from its caller, so names list entries and
 * the other member lines cannot drift apart in layout. `max_payload` is passed unchanged to
 * encode_frame, whose error is returned as it is.
 */
#include "protocol/channels/channel_membership.hpp"

#include <string>

#include <fmt/format.h>

namespace kestrum::protocol {

DecodeOutcome<ChannelNamesRequest> decode_channel_names_request(const Frame& frame) {
  if (!frame.is(MessageType::ChannelNames)) {
    return NotThisType{};
  }
  const std::string_view payload = frame.payload.view();
  const TokenList tokens = tokenize_payload(payload);
  if (tokens.empty()) {
    return Malformed{};
  }
  return ChannelNamesRequest{tokens[0].in(payload)};
}

std::expected<SharedBytes, FrameCodecError>
encode_channel_member_line(std::uint16_t message_type, std::string_view channel,
                           std::string_view nick, std::uint64_t shared_count, std::uint8_t speed,
                           std::size_t max_payload) {
  const fmt::format_int count_text(shared_count);
  // The one-byte value is formatted as a number, not written as a character: a speed of 3 becomes
  // the text "3".
  const fmt::format_int speed_text(speed);
  std::string payload;
  // The exact size, with 3 for the separating spaces: "#a", "bob", 12 and 3 give "#a bob 12 3", 11
  // bytes.
  payload.reserve(channel.size() + nick.size() + count_text.size() + speed_text.size() + 3);
  payload += channel;
  payload += ' ';
  payload += nick;
  payload += ' ';
  payload.append(count_text.data(), count_text.size());
  payload += ' ';
  payload.append(speed_text.data(), speed_text.size());
  return encode_frame(message_type, payload, max_payload);
}

std::expected<SharedBytes, FrameCodecError> encode_channel_names_entry(std::string_view channel,
                                                                       std::string_view nick,
                                                                       std::uint64_t shared_count,
                                                                       std::uint8_t speed,
                                                                       std::size_t max_payload) {
  return encode_channel_member_line(wire(MessageType::ChannelNamesEntry), channel, nick,
                                    shared_count, speed, max_payload);
}

std::expected<SharedBytes, FrameCodecError> encode_channel_names_end(std::size_t max_payload) {
  // The end carries the same message type as the request; the empty payload is what sets it apart
  // from a request that names a channel.
  return encode_frame(wire(MessageType::ChannelNames), std::string_view{}, max_payload);
}

} // namespace kestrum::protocol
