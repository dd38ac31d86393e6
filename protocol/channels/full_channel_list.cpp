/*
 * Builds the payloads of a channel listing: each entry becomes one line of space-separated fields,
 * framed under the caller's size limit, and a separate empty frame closes the list.
 */
#include "protocol/channels/full_channel_list.hpp"

#include <string>

#include "protocol/frames/payload_fields.hpp"

namespace kestrum::protocol {

std::expected<SharedBytes, FrameCodecError>
encode_channel_list_entry(const FullChannelListEntry& entry, std::size_t max_payload) {
  // The name goes first and unchanged, even when empty: the layout is positional.
  std::string payload(entry.name);
  payload += ' ';
  payload += std::to_string(entry.members);
  payload += ' ';
  // std::to_string takes the one-byte value as an int, so 1 is written as the digit "1", not as a
  // raw byte.
  payload += std::to_string(entry.private_flag);
  payload += ' ';
  payload += std::to_string(entry.minimum_level);
  payload += ' ';
  payload += std::to_string(entry.member_limit);
  payload += ' ';
  quote_field_into(payload, entry.topic);
  return encode_frame(wire(MessageType::FullChannelListEntry), payload, max_payload);
}

SharedBytes encode_channel_list_end() {
  return encode_empty_frame(wire(MessageType::FullChannelListEnd));
}

} // namespace kestrum::protocol
