#pragma once

// The lines channel operations write to the channel log
// (channels/logs/channel_log_writer.hpp queues them to one file per channel and day):
//
//   Joined   "[hh:mm:ss] " + protocol text 548 ("{speaker} joined")
//   Left     "[hh:mm:ss] " + protocol text 549 ("{speaker} left")
//   Message  "[hh:mm:ss]   " + speaker + " : " + text, with CR and LF made spaces
//
// Times are the server's local time of day, the texts in the server's protocol
// language. The speaker is what the caller shows (a shown name, or "Operator" for a
// cloaked sender). A line never holds a line break, so one line is one line of the file.
// Pure and thread-safe.

#include <chrono>
#include <string>
#include <string_view>

#include "texts/protocol_text_catalogue.hpp"

namespace kestrum {

enum class ChannelLogEvent : std::uint8_t { Joined, Left, Message };

// `text` with each CR and each LF replaced by one space.
[[nodiscard]] std::string flatten_line_breaks(std::string_view text);

// The line of `event` said at local time `at`; `text` is used by Message only.
[[nodiscard]] std::string channel_log_line(ChannelLogEvent event, std::string_view speaker,
                                           std::string_view text, std::chrono::local_seconds at,
                                           ProtocolLanguage language);

// The local time of `now`: shifted by the host's UTC offset at that instant, or UTC when
// the offset cannot be found.
[[nodiscard]] std::chrono::local_seconds channel_log_local_time(std::chrono::sys_seconds now);

} // namespace kestrum
