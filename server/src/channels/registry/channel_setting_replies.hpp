#pragma once

// The small channel reply of the session runtime: a channel's current minimum level or
// member limit asked for by name, as a "Server" line in the channel (message 403), in
// the runtime's language and the session's code page; a text that cannot be written in
// it gives no frame.
//
// Thread-safe; reads the channel registry once.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "channels/records/channel_error.hpp"
#include "runtime/session_small_replies.hpp"

namespace kestrum {

struct SessionRuntime;

// For message 823 or 826 whose `arguments` (what follows the channel name) hold no word:
// CHANNEL_LEVEL_CURRENT (the level by its fixed name, Leech to Console) or
// CHANNEL_LIMIT_CURRENT. None for another type or when a word follows (a change, not a
// question); an empty list for an absent channel; the registry's error as it comes.
[[nodiscard]] std::optional<std::expected<FrameList, ChannelError>>
channel_setting_query_reply(const SessionRuntime& runtime, std::uint16_t message_type,
                            std::string_view arguments, std::string_view channel, bool utf8);

} // namespace kestrum
