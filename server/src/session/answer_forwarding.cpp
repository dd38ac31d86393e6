/*
 * Carries the frames of share answers from their streams to the client in blocks, each written
 * after the messages already waiting. take_share_answer writes what a new stream has ready and
 * parks an unfinished one in session.answers, which forward_ready_answers drains.
 * wait_for_answer_room repeats that drain until there is room for another answer. A step other
 * than Continue is handed straight up and ends the work.
 */
#include "session/answer_forwarding.hpp"

#include <optional>
#include <utility>

#include "session/session_frame_writer.hpp"
#include "session/session_waits.hpp"

namespace kestrum {

// Takes the block by value, so that its bytes live in the coroutine's own frame while the writes
// are suspended.
boost::asio::awaitable<SessionStep> forward_answer_block(OpenNapSession& session, std::string block) {
  const SessionStep before = co_await write_waiting_messages(session.output);
  if (before != SessionStep::Continue) {
    co_return before;
  }
  co_return co_await write_session_frames(session.output, block);
}

namespace {

// Writes what the lanes have ready, block after block, until none has a frame ready.
boost::asio::awaitable<SessionStep> forward_ready_answers(OpenNapSession& session) {
  for (;;) {
    std::optional<std::string> block = session.answers.take_ready(kAnswerBlockBytes);
    if (!block) {
      co_return SessionStep::Continue;
    }
    const SessionStep written = co_await forward_answer_block(session, std::move(*block));
    if (written != SessionStep::Continue) {
      co_return written;
    }
  }
}

} // namespace

boost::asio::awaitable<SessionStep> take_share_answer(OpenNapSession& session,
                                                      std::uint16_t request_type,
                                                      FrameStreamReceiver stream) {
  const AnswerLane lane = answer_lane_of(request_type);
  // With the lane busy the new stream is parked unread, even if it has frames ready: they would
  // overtake the earlier answer.
  if (session.answers.busy(lane)) {
    session.answers.park(lane, std::move(stream), session.wake->bell());
    co_return SessionStep::Continue;
  }
  // Its lane is free: what is there now goes at once, and a whole answer (most are)
  // never joins the lane.
  stream.attach(session.wake->bell());
  std::string block;
  for (;;) {
    FrameStreamLook look = stream.try_next();
    if (look.kind == FrameStreamLook::Kind::Frame) {
      block.append(look.frame.view());
      if (block.size() < kAnswerBlockBytes) {
        continue;
      }
    }
    // Reached with a full block, a pending stream or an ended one. The collected frames go out
    // before the last two are acted on, since parking keeps the stream but not this local block.
    if (!block.empty()) {
      std::string ready = std::exchange(block, {});
      const SessionStep written = co_await forward_answer_block(session, std::move(ready));
      if (written != SessionStep::Continue) {
        co_return written;
      }
    }
    if (look.kind == FrameStreamLook::Kind::Ended) {
      co_return SessionStep::Continue;
    }
    if (look.kind == FrameStreamLook::Kind::Pending) {
      break;
    }
  }
  session.answers.park(lane, std::move(stream), session.wake->bell());
  co_return SessionStep::Continue;
}

boost::asio::awaitable<SessionStep> wait_for_answer_room(OpenNapSession& session) {
  while (session.answers.pending() >= kMostPendingAnswers) {
    const SessionStep stop = check_stop_sources(session);
    if (stop != SessionStep::Continue) {
      co_return stop;
    }
    const SessionStep written = co_await forward_ready_answers(session);
    if (written != SessionStep::Continue) {
      co_return written;
    }
    // Forwarding may just have let an ended stream go, so that 8 became 7; without this look the
    // session could sleep on the bell although there is room.
    if (session.answers.pending() < kMostPendingAnswers) {
      break;
    }
    const SessionStep flushed = co_await write_waiting_messages(session.output);
    if (flushed != SessionStep::Continue) {
      co_return flushed;
    }
    co_await session.wake->bell()->wait_in_place();
  }
  co_return SessionStep::Continue;
}

} // namespace kestrum
