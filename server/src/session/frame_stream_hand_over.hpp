#pragma once

// The hand-over of the events whose answer is a frame stream
// (runtime/session_frame_stream.hpp) rather than a list of frames: the ignore-list
// requests (IgnoreList) of the handler chain and the share family (session_share_path.hpp):
//
//   1. hand the event over, raced against the session's signals: a change of the
//      shutdown watch that leaves it false ends the request at once with nothing sent
//      (SessionStep::Continue, the event not handed over); shutting down, the close signal, a
//      closed event queue and the connection's chores end it with their codes;
//   2. wait for the answer, serving the session; an answer of none, or a dropped reply,
//      is FrameStreamUnanswered, for the caller to answer;
//   3. forward the stream: each frame is written as it arrives, while the wait for the
//      next one keeps serving the session: messages that arrive in the outbox go to the
//      local write queue (interleaving with the stream; a refusal ends the request with
//      its code), shutting down ends it with Shutdown, the close signal with Backpressure,
//      and a change of the shutdown watch that leaves it false is ignored. The end of the
//      stream ends the request with SessionStep::Continue; the local write queue is not
//      flushed here.
//
// The caller has checked that the session has an armed accepted login. Runs on the
// session's task and borrows the record.

#include <expected>

#include <boost/asio/awaitable.hpp>

#include "runtime/session_event.hpp"
#include "session/open_nap_session.hpp"
#include "session/session_step.hpp"

namespace kestrum {

// The runtime dropped the event's reply, or answered it with no stream.
struct FrameStreamUnanswered {};

// SessionStep::Continue, the close code that ended the request, or FrameStreamUnanswered.
[[nodiscard]] boost::asio::awaitable<std::expected<SessionStep, FrameStreamUnanswered>>
hand_over_frame_stream(OpenNapSession& session, SessionEvent event);

} // namespace kestrum
