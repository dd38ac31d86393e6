/*
 * Fixes the message type to ChannelPublicLine and leaves layout, token checks and number
 * formatting to the channel flags line codec, so a change there changes this line too.
 */
#include "protocol/channel_public.hpp"

namespace kestrum::protocol {

std::optional<ChannelFlagsLine> decode_channel_public(const Frame& frame) {
  return decode_channel_flags_line(frame, wire(MessageType::ChannelPublicLine));
}

Frame encode_channel_public(std::string_view channel, std::string_view nick, std::int64_t number,
                            bool flag, std::uint8_t digit) {
  return build_channel_flags_line(wire(MessageType::ChannelPublicLine), channel, nick, number, flag,
                                  digit);
}

} // namespace kestrum::protocol
