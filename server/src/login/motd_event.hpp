#pragma once

// The registered session runtime's kind 86 (Motd): a logged-in client asks for the
// message of the day again (621). The reply is build_motd_request_reply
// (motd_greeting.hpp) for the requesting session with the live settings' message of the
// day: nothing for a session with the MOTD user mode off, else the version and "server:"
// lines and the MOTD lines. A requester that is gone gets the empty list. Completes with
// Completed.

#include <boost/asio/awaitable.hpp>

#include "runtime/event_completion.hpp"
#include "runtime/handler_slot.hpp"
#include "runtime/session_event.hpp"

namespace kestrum {

struct SessionRuntime;

[[nodiscard]] boost::asio::awaitable<EventCompletion>
run_motd_event(const SessionRuntime& runtime, HandlerSlotScope* slot, SessionEvent event);

} // namespace kestrum
