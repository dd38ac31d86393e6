/*
 * Sends an event to the runtime with the sending half of a one-shot reply and turns what comes
 * back into a stream, a step or FrameStreamUnanswered. hand_over_frame_stream builds on
 * hand_over_for_stream and then pumps the stream to the client itself. The waits for the reply and
 * for each frame run through await_while_serving, so the session is served meanwhile.
 */
#include "session/frame_stream_hand_over.hpp"

#include <optional>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "async/one_shot.hpp"
#include "session/session_frame_writer.hpp"
#include "session/session_waits.hpp"

namespace kestrum {

boost::asio::awaitable<std::expected<HandedOverStream, FrameStreamUnanswered>>
hand_over_for_stream(OpenNapSession& session, SessionEvent event) {
  auto [reply_sender, reply] =
      make_one_shot<FrameStreamReply>(co_await boost::asio::this_coro::executor);
  event.session = session.accepted_login.handle;
  fill_session_event(session, event, std::move(reply_sender));

  ServingOptions handing_over;
  // Set for the sending alone: until the event is handed over the request can still be given up
  // whole. The later waits use default options and outlast such a change.
  handing_over.end_on_shutdown_change = true;
  const SessionStep sent = co_await send_session_event(session, std::move(event), handing_over);
  // Becomes Continue without a stream, so the caller sees a finished request and no reason to
  // close the session.
  if (sent == SessionStep::ShutdownUnchanged) {
    co_return HandedOverStream{std::nullopt, SessionStep::Continue};
  }
  if (sent != SessionStep::Continue) {
    co_return HandedOverStream{std::nullopt, sent};
  }
  const ServingOptions serving;
  std::expected<FrameStreamReply, SessionStep> answer =
      co_await await_while_serving(session, reply, serving);
  if (!answer) {
    // The wait ends with Io for a reply dropped unsent too; that one is not the
    // connection's end.
    std::optional<FrameStreamReply> late;
    if (answer.error() == close_code(SessionError::Kind::Io) &&
        reply.try_take(late) == OneShotState::Dropped) {
      co_return std::unexpected(FrameStreamUnanswered{});
    }
    co_return HandedOverStream{std::nullopt, answer.error()};
  }
  // Two layers: the expected holds a reply, and that reply is itself an optional, empty when the
  // runtime gave no stream.
  if (!*answer) {
    co_return std::unexpected(FrameStreamUnanswered{});
  }
  co_return HandedOverStream{std::move(**answer), SessionStep::Continue};
}

boost::asio::awaitable<std::expected<SessionStep, FrameStreamUnanswered>>
hand_over_frame_stream(OpenNapSession& session, SessionEvent event) {
  std::expected<HandedOverStream, FrameStreamUnanswered> handed =
      co_await hand_over_for_stream(session, std::move(event));
  if (!handed) {
    co_return std::unexpected(handed.error());
  }
  if (!handed->stream) {
    co_return handed->step;
  }
  FrameStreamReceiver stream = std::move(*handed->stream);
  const ServingOptions serving;
  for (;;) {
    boost::asio::awaitable<std::optional<protocol::SharedBytes>> next = stream.next();
    std::expected<std::optional<protocol::SharedBytes>, SessionStep> item =
        co_await await_while_serving(session, std::move(next), serving);
    // An error here is the session's reason to stop; an empty item inside a good result is the
    // stream's normal end.
    if (!item) {
      co_return item.error();
    }
    if (!*item) {
      co_return SessionStep::Continue;
    }
    const SessionStep written = co_await write_session_frames(session.output, (*item)->view());
    // A shutdown change that stops nothing must not cut the answer short, so the loop goes on to
    // the next frame.
    if (written != SessionStep::Continue && written != SessionStep::ShutdownUnchanged) {
      co_return written;
    }
  }
}

} // namespace kestrum
