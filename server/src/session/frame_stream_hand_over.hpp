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
//   3. (hand_over_frame_stream) forward the stream: each frame is written as it arrives,
//      while the wait for the next one keeps serving the session: messages that arrive in
//      the outbox go to the local write queue (interleaving with the stream; a refusal
//      ends the request with its code), shutting down ends it with Shutdown, the close
//      signal with Backpressure, and a change of the shutdown watch that leaves it false
//      is ignored. The end of the stream ends the request with SessionStep::Continue; the
//      local write queue is not flushed here.
// The share family stops after step 2 and leaves the stream to its answer lane
// (answer_lanes.hpp), so that the session goes on while the answer comes.
//
// The caller has checked that the session has an armed accepted login. Runs on the
// session's task and borrows the record.

#include <expected>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "runtime/session_event.hpp"
#include "session/open_nap_session.hpp"
#include "session/session_step.hpp"

namespace kestrum {

// The runtime dropped the event's reply, or answered it with no stream.
struct FrameStreamUnanswered {};

// What steps 1 and 2 gave: the answer's stream, or none and the step that ended the
// request (SessionStep::Continue after a change of the shutdown watch).
struct HandedOverStream {
  std::optional<FrameStreamReceiver> stream;
  SessionStep step = SessionStep::Continue;
};

// Steps 1 and 2.
[[nodiscard]] boost::asio::awaitable<std::expected<HandedOverStream, FrameStreamUnanswered>>
hand_over_for_stream(OpenNapSession& session, SessionEvent event);

// Steps 1 to 3: SessionStep::Continue, the close code that ended the request, or
// FrameStreamUnanswered.
[[nodiscard]] boost::asio::awaitable<std::expected<SessionStep, FrameStreamUnanswered>>
hand_over_frame_stream(OpenNapSession& session, SessionEvent event);

} // namespace kestrum
