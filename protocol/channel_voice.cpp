/*
 * Fixes the message type to ChannelVoiceLine over the channel flags line codec; the decoder
 * therefore yields none for a ChannelPublicLine frame, although its payload has the same layout.
 */
#include "protocol/channel_voice.hpp"

namespace kestrum::protocol {

std::optional<ChannelFlagsLine> decode_channel_voice(const Frame& frame) {
  return decode_channel_flags_line(frame, wire(MessageType::ChannelVoiceLine));
}

Frame encode_channel_voice(std::string_view channel, std::string_view nick, std::int64_t number,
                           bool flag, std::uint8_t digit) {
  return build_channel_flags_line(wire(MessageType::ChannelVoiceLine), channel, nick, number, flag,
                                  digit);
}

} // namespace kestrum::protocol
