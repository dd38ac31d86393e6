#pragma once

// The topic and member limit a new channel starts with, shared by the live channels and the
// registered definitions (which must not need the live channel runtime).

#include <cstdint>
#include <string>
#include <string_view>

#include "texts/protocol_text_catalogue.hpp"

namespace kestrum {

// The member limit of channels created on request and of rows stored without one.
inline constexpr std::uint16_t kDefaultChannelMemberLimit = 100;

// The topic a channel starts with: protocol text 38 for `channel_name` in `language`
// ("Welcome to the {channel_name} channel.").
[[nodiscard]] std::string default_channel_topic(ProtocolLanguage language,
                                                std::string_view channel_name);

} // namespace kestrum
