#pragma once

// The in-band command chain: the '>' commands a user types as channel text (">help",
// ">kick nick", ">admin ...", ">server ..."). A channel line is offered to the chain
// before it is delivered; the first command that takes the line runs and answers the
// user, and the line is then not delivered as text.
//
// The rows, in the chain's order (the first that takes the line ends the search):
//   1-9    channel shortcuts: point, help/raw, motd, the ban words, emote, opsay,
//          opemote, wallop, announce            (inband/inband_channel_shortcuts.cpp)
//   10-17  ">admin"/">a" sub-commands            (inband/inband_admin_commands.cpp)
//   18-20  ">server"/">s" sub-commands           (inband/inband_server_commands.cpp)
//   21-39  channel commands, then unknown words  (inband/inband_channel_commands.cpp)
// Every row but ">say" and ">motd" first checks that the requester's terminal is a member
// of the channel (inband/inband_context.hpp). A command that stands for a protocol
// message runs that message's event as a follow-up (runtime/follow_up_executor.hpp)
// under this event's slot scope, and its completion ends the event. A '>' line that no
// row takes (">123", ">" alone, ">kw ...", ">raw" with arguments) goes on to the
// delivery, which refuses it.
//
// The command line the chain reads is the channel text written back into the session's
// code page, after the invite alias has been applied (apply_invite_alias), so the rows
// compare command words in the bytes the user sent.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "channels/inband/inband_command_request.hpp"
#include "runtime/event_completion.hpp"
#include "runtime/handler_slot.hpp"
#include "runtime/session_event.hpp"

namespace kestrum {

struct SessionRuntime;

// A '>' line whose word (the bytes between the '>' and the first space or the end),
// decoded strictly in the code page (`utf8`), equals `alias` when both are lower-cased
// by Unicode rules becomes ">invite" followed by the rest of the line from that space
// on. Every other line comes back unchanged: one without a leading '>', an empty alias,
// a word the code page cannot decode. Pure.
[[nodiscard]] std::string apply_invite_alias(std::string_view line, bool utf8,
                                             std::string_view alias);

// None when no row takes the line; otherwise the row ran, answered on
// `reply` and its completion ends the channel text event.
[[nodiscard]] boost::asio::awaitable<std::optional<EventCompletion>>
offer_inband_command(const SessionRuntime& runtime, HandlerSlotScope* slot,
                     InbandCommandRequest& request);

} // namespace kestrum
