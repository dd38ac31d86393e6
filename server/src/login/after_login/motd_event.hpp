#pragma once

// The registered session runtime's Motd: a logged-in client asks for the
// message of the day again (621). The reply is build_motd_request_reply
// (motd_greeting.hpp) for the requesting session with the live settings' message of the
// day: nothing for a session with the MOTD user mode off, else the version and "server:"
// lines and the MOTD lines. A requester that is gone gets the empty list. Completes with
// Completed.

#include "runtime/session_event_handler.hpp"

namespace kestrum {

[[nodiscard]] SessionEventHandler run_motd_event;

} // namespace kestrum
