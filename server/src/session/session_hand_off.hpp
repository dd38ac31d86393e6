#pragma once

// Hand-offs of a logged-in session to its user's registered session runtime: the step
// builds one session event with a one-shot reply, hands it to the runtime's event queue
// and waits for the answer, keeping the connection serviced meanwhile (shutdown watch,
// close signal, outgoing queue, input; session_waits.hpp).
//
//   hand_off_repeated_login  a LOGIN (type 2) on a session that is already logged in:
//                            event AlreadyLoggedIn (76) with the peer address and the
//                            text-encoding flag; the runtime answers with the frames of
//                            the "Already logged in" text, which are written before the
//                            session ends with Rejected(SecondLogin).
//
//   wait_for_own_share_batches  the hold-back of a share command before it is handed
//                            over: a browse of the session's own files (211 naming the
//                            session's user, on a session with a share state) waits
//                            until every submission batch the session handed over before
//                            it is finished; other commands go at once.
//
// None runs the close sequence: a close code they return is the driver's to end the
// session with (its end is idempotent). Both run on the session's task.

#include <expected>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "runtime/session_event.hpp"
#include "session/open_nap_session.hpp"
#include "session/session_step.hpp"

namespace kestrum {

// Always a close code: Rejected(SecondLogin) once the answer's frames are written, or
// the first close code met while handing over, waiting (a dropped reply gives Io) or
// writing.
[[nodiscard]] boost::asio::awaitable<SessionStep> hand_off_repeated_login(OpenNapSession& session);

// SessionStep::Continue once `frame` may be handed over, or the close code met while waiting
// (the shutdown watch, the close signal and the outgoing queue are served first).
[[nodiscard]] boost::asio::awaitable<SessionStep>
wait_for_own_share_batches(OpenNapSession& session, const protocol::Frame& frame);

} // namespace kestrum
