#pragma once

// The topic a new channel starts with, shared by the live channels and the registered
// definitions (which must not need the live channel runtime).

#include <string>
#include <string_view>

#include "texts/protocol_text_catalogue.hpp"

namespace kestrum {

// The topic a channel starts with: protocol text 38 for `channel_name` in `language`
// ("Welcome to the {channel_name} channel.").
[[nodiscard]] std::string default_channel_topic(ProtocolLanguage language,
                                                std::string_view channel_name);

} // namespace kestrum
