#pragma once

// The in-band command chain: the '>' commands a user types as channel text (">help",
// ">kick nick", ">admin ...", ">server ..."). A channel line is offered to the chain
// before it is delivered; the first command that takes the line runs and answers the
// user, and the line is then not delivered as text.
//
// So far the chain holds no command: every line is "not a command" and goes on to the
// channel. The command rows join this file (and the files of their families) in place.
//
// The command line the chain reads is the channel text written back into the session's
// code page, after the invite alias has been applied (apply_invite_alias), so the rows
// compare command words in the bytes the user sent.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "async/one_shot.hpp"
#include "registry/session_handle.hpp"
#include "registry/session_record.hpp"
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

// One line offered to the chain. The views and references must outlive the offer.
struct InbandCommandRequest {
  std::string_view command_line; // session code page, alias applied
  std::string_view channel;      // the channel-name field as sent (UTF-8)
  const SessionSnapshot& requester;
  SessionHandle session;
  bool utf8 = false;
  OneShotSender<SessionReplyBlocks>& reply; // a row that takes the line answers here
};

// None when no row takes the line (today: always); otherwise the row ran, answered on
// `reply` and its completion ends the channel text event.
[[nodiscard]] boost::asio::awaitable<std::optional<EventCompletion>>
offer_inband_command(const SessionRuntime& runtime, HandlerSlotScope* slot,
                     InbandCommandRequest& request);

} // namespace kestrum
