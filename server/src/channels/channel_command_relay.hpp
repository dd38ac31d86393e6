#pragma once

// The relay of a local channel command whose effect linked servers mirror (topic, level,
// limit, modes, operators, voices, bans, kick, drop, clear): the client message as its
// user typed it, written as UTF-8 with the user's name in front, flooded to every linked
// server after the local change (broadcast_channel_text_to_links, which logs its own
// failure). Each linked server carries the command out for its own members and passes
// it on; nothing comes back to the user.

#include <boost/asio/awaitable.hpp>

#include <string>

#include "runtime/session_event.hpp"

namespace kestrum {

struct SessionRuntime;

// Nothing for an event without a frame. `actor` is the requester's name.
[[nodiscard]] boost::asio::awaitable<void>
relay_channel_command_to_links(const SessionRuntime& runtime, const SessionEvent& event,
                               std::string actor);

} // namespace kestrum
