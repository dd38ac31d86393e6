/*
 * Writes the entries of the plain channel list and its empty end frame; each call stands alone, so
 * the caller sends the end after the last entry.
 */
#include "protocol/channels/channel_list.hpp"

#include <string>

#include <fmt/format.h>

namespace kestrum::protocol {

std::expected<SharedBytes, FrameCodecError>
encode_plain_channel_list_entry(std::string_view channel, std::uint64_t count,
                                std::string_view topic, std::size_t max_payload) {
  // Holds the digits in its own buffer, so it must live until they are appended below.
  const fmt::format_int count_text(count);
  std::string payload;
  // The 2 is for the two separating spaces.
  payload.reserve(channel.size() + count_text.size() + topic.size() + 2);
  payload += channel;
  payload += ' ';
  payload.append(count_text.data(), count_text.size());
  payload += ' ';
  payload += topic;
  return encode_frame(wire(MessageType::ChannelListEntry), payload, max_payload);
}

std::expected<SharedBytes, FrameCodecError> encode_plain_channel_list_end(std::size_t max_payload) {
  return encode_frame(wire(MessageType::ChannelListEnd), std::string_view{}, max_payload);
}

} // namespace kestrum::protocol
