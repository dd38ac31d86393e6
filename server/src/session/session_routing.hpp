#pragma once

// Routing of a logged-in client session: the frame chain after login, the look of the
// logged-in wait and the flush of the outgoing queue before each frame. The session driver
// (open_nap_session_driver.hpp) calls them; they run on the session's task.
//
// A frame's step (session_step.hpp): Continue once handled, else the close code the
// session ends with (ending it through end_open_nap_session is optional, the driver's end
// is idempotent).

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "protocol/frames/frame.hpp"
#include "session/open_nap_session.hpp"
#include "session/session_message_handlers.hpp"
#include "session/session_step.hpp"

namespace kestrum {

// What the frame step knows about the frame it routes.
struct FrameContext {
  protocol::Frame frame;
  bool negotiation_permitted = false; // the hello permission, for frames from the decoder
  bool passed_on = false;             // set by the extension handler for the share path
  // The frame's origin when it did not come from the socket: the channel's display name
  // for a frame taken from the pending raw frame.
  std::optional<std::string> note;
};

// The logged-in routing chain for one frame, after the steps every phase shares
// (extension types, 215, the ignored types), which the driver has already offered: the
// driver's own answers (4, 10123), 621, 642 and the keepalive pong, the share family,
// then the message handler chain (session_message_handlers.hpp: every row of the client
// message table), then the password check, 7 and a second login; anything else is
// dropped and reported once per type.
// The outcome when the frame ended in the call, else the awaitable to await at once.
[[nodiscard]] HandlerRun route_logged_in_frame(OpenNapSession& session, FrameContext& frame);

// One look of the logged-in wait at its sources in their fixed order (the shutdown
// watch, the close signal, the outbox, the pending replies and share work, the frames of
// the answers still coming (answer_forwarding.hpp), the holder-proof timer, the socket),
// without waiting: a close code, SessionStep::Continue once something was done (input
// read into the decoder or pending input), the work of the first source that is due,
// made but not started (an outbox message to write, a reply to answer), or
// SessionStep::Pending when nothing is due and the socket has nothing. The driver waits
// on the session's bell after SessionStep::Pending and looks again, in its own frame, so
// that the work's state lives only while the work runs and a wait makes no coroutine
// frame.
struct LoggedInLook {
  SessionStep code = SessionStep::Pending;
  std::optional<boost::asio::awaitable<SessionStep>> work;
};
[[nodiscard]] LoggedInLook look_logged_in(OpenNapSession& session);

// Drains the local write queue, then writes every message already waiting in the outbox
// without waiting for more: SessionStep::Continue, or the first close code (Io when the outbox
// is closed).
[[nodiscard]] boost::asio::awaitable<SessionStep> flush_outbox(OpenNapSession& session);

} // namespace kestrum
