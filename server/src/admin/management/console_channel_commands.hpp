#pragma once

// One channel command run as the server's console user, as an operator at the console
// would type it, so that the channel is changed by the code that serves the command.
//
// run_console_channel_command encodes `text` as the console reads it, runs it as the
// command's session event of the console user (in the caller's task, outside any
// handler slot) and collects what it answered: those frames are delivered to the
// console session under route "channel" and returned. None when the event could not be
// run to its end.
//
// first_channel_refusal is the text of the first error message (404) among the frames
// that reads in the console's encoding; none without one.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "admin/management/console_commands.hpp"
#include "protocol/frames/shared_bytes.hpp"

namespace kestrum {

enum class ConsoleChannelCommand : std::uint8_t {
  Create = 0, // 8114 "<channel>"
  Topic = 1,  // 410 "<channel> <topic>"
  Limit = 2,  // 826 "<channel> <limit>"
  Level = 3,  // 823 "<channel> <level number>"
  Modes = 4,  // 10209 "<channel> <mode words>"
  Drop = 5,   // 10207 "<channel>"
};

[[nodiscard]] boost::asio::awaitable<std::optional<std::vector<protocol::SharedBytes>>>
run_console_channel_command(ConsoleCommandContext context, ConsoleChannelCommand kind,
                            std::string text);

[[nodiscard]] std::optional<std::string>
first_channel_refusal(std::span<const protocol::SharedBytes> frames, bool utf8);

} // namespace kestrum
