#pragma once

// The channel public line (8010) between linked servers. Its bytes are the channel flags line
// of protocol/channel_flags_line.hpp:
//   8010 = channel SP nick SP number SP flag_a SP flag_b   ; see that file for the rules

#include <cstdint>
#include <optional>
#include <string_view>

#include "protocol/channel_flags_line.hpp"
#include "protocol/frame.hpp"

namespace kestrum::protocol {

// The line of an 8010 frame (views into its payload); none for another type or a bad
// payload.
[[nodiscard]] std::optional<ChannelFlagsLine> decode_channel_public(const Frame& frame);

// An 8010 frame: channel, nick, number, "1" or "0" for `flag`, and `digit` (0 or 1).
[[nodiscard]] Frame encode_channel_public(std::string_view channel, std::string_view nick,
                                          std::int64_t number, bool flag, std::uint8_t digit);

} // namespace kestrum::protocol
