#include "session/session_message_handlers.hpp"

#include <algorithm>
#include <expected>
#include <utility>
#include <variant>


#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/loop_wake_queue.hpp"
#include "async/one_shot.hpp"
#include "async/wake_bell.hpp"
#include "runtime/inline_event_lane.hpp"
#include "session/frame_stream_hand_over.hpp"
#include "session/session_frame_writer.hpp"
#include "session/session_message_plan.hpp"
#include "session/session_waits.hpp"

namespace kestrum {
namespace {

using protocol::Frame;

// Inline events a session runs in a row before it lets other tasks run, at most; fewer
// when their lines are long (below). A longer burst lets every recipient write more
// lines with one send.
constexpr std::uint64_t kInlineRunBurst = 128;
// What one inline event is reckoned to add to a recipient's outbox beyond the client's
// payload: the message's own estimate, the frame header, the channel and sender names.
constexpr std::uint64_t kInlineEventOverhead = 192;

SessionStep io_code() noexcept {
  return close_code(SessionError::Kind::Io);
}

// Whether a write of the reply ended with a close code that ends the hand-over.
bool ends_hand_over(SessionStep step) noexcept {
  return step != SessionStep::Continue && step != SessionStep::ShutdownUnchanged;
}

// Steps 3 to 5 of the hand-over: the reply, or the outcome that ended the wait
// (SessionStep::Continue for a shutdown change that left the flag false, else a close code).
// Requires an armed accepted login.
boost::asio::awaitable<std::expected<SessionReplyBlocks, SessionStep>>
exchange(OpenNapSession& session, SessionEvent event, HandOverRace race = HandOverRace::Raced) {
  auto [reply_sender, reply] = make_one_shot<SessionReplyBlocks>();
  event.session = session.accepted_login.handle;
  fill_session_event(session, event, std::move(reply_sender));

  ServingOptions handing_over;
  handing_over.end_on_shutdown_change = race != HandOverRace::Steady;
  if (race == HandOverRace::Direct) {
    handing_over.serve_shutdown = false;
    handing_over.serve_close_signal = false;
  }
  const ServingOptions waiting;
  std::expected<SessionReplyBlocks, SessionStep> blocks =
      co_await exchange_while_serving(session, std::move(event), reply, handing_over, waiting);
  if (!blocks) {
    if (blocks.error() == SessionStep::ShutdownUnchanged) {
      co_return std::unexpected(race == HandOverRace::ShutdownEnds
                                    ? close_code(SessionError::Kind::Shutdown)
                                    : SessionStep::Continue);
    }
    co_return std::unexpected(blocks.error());
  }
  co_return std::move(*blocks);
}

// Whether the inline events run since the session last let other tasks run fill a
// burst: kInlineRunBurst events, or lines that could fill half of a recipient's outbox
// (every session of a listener has the same outbox limit).
bool inline_burst_full(OpenNapSession& session, std::size_t frame_bytes) {
  ++session.inline_run_count;
  session.inline_burst_bytes += frame_bytes + kInlineEventOverhead;
  const std::shared_ptr<SessionOutboxBudget>& budget = session.outbox_sender.budget();
  const std::uint64_t bound = budget ? budget->limit() / 2 : 0;
  if (session.inline_run_count < kInlineRunBurst && session.inline_burst_bytes < bound) {
    return false;
  }
  session.inline_run_count = 0;
  session.inline_burst_bytes = 0;
  return true;
}

// The share of the outbox limit that the channel lines a session's loop has handed to
// one other loop, and that loop has not put into its members' outboxes yet, may come to
// before the session reads on after a burst. A burst adds at most half the limit to a
// recipient (inline_burst_full), so a member of a loop that lags keeps room for what its
// writer has not sent yet.
constexpr std::uint64_t kLaggingLoopShare = 4; // a quarter

// The wait of a session whose loop has run ahead of a loop it hands channel lines to.
struct LineRoomLook {
  LoopWakeQueue* loop = nullptr;
  std::uint64_t bound = 0;
  LoopWakeQueue::RoomWaiter waiter;

  static session_waits_detail::OperationLook look(void* context) {
    auto* self = static_cast<LineRoomLook*>(context);
    if (!self->loop->ordered_room(self->bound)) {
      self->loop->ring_on_ordered_room(self->bound, self->waiter);
      // Room that came before the registration rang nobody.
      if (!self->loop->ordered_room(self->bound)) {
        return {};
      }
    }
    return {session_waits_detail::OperationLook::Kind::Done, SessionStep::Continue};
  }
};

// After a full burst: waits, serving the session, until no loop that this session's loop
// hands channel lines to lags more than its share behind (async/loop_wake_queue.hpp).
// Without it a sender on a loop with less to do runs ever further ahead of a busier one,
// whose members' outboxes then overflow and close, though their clients read.
boost::asio::awaitable<SessionStep> wait_for_lagging_loops(OpenNapSession& session) {
  LoopWakeQueue* const loop = LoopWakeQueue::current();
  const std::shared_ptr<SessionOutboxBudget>& budget = session.outbox_sender.budget();
  if (loop == nullptr || !budget) {
    co_return SessionStep::Continue;
  }
  const std::uint64_t bound = budget->limit() / kLaggingLoopShare;
  if (loop->ordered_room(bound)) {
    co_return SessionStep::Continue;
  }
  LineRoomLook state{
      .loop = loop,
      .bound = bound,
      .waiter = {.context = session_waits_detail::bell_of(session),
                 .ring = [](void* bell) { static_cast<WakeBell*>(bell)->ring(); }},
  };
  const ServingOptions options;
  co_return co_await session_waits_detail::serve_until(session, {&state, &LineRoomLook::look},
                                                       options);
}

// The two starts of a hand-over, as plain calls: the event moves straight into the
// started coroutine's own frame (a by-value argument inside the co_await would take its
// room in hand_over's frame, made for every message, twice).
boost::asio::awaitable<EventCompletion> start_on_lane(const InlineEventLane& lane,
                                                      SessionEvent&& event,
                                                      HandlerSlotScope* scope) {
  return lane.operations->run(std::move(event), scope);
}

boost::asio::awaitable<std::expected<SessionReplyBlocks, SessionStep>>
start_exchange(OpenNapSession& session, SessionEvent&& event, HandOverRace race) {
  return exchange(session, std::move(event), race);
}

// Whether the local write queue holds more than what was set apart before the frame:
// what a row that asks for a flush writes at once. The set-apart messages wait for the
// burst's end, or for the session's next write.
bool queued_behind_set_apart(const OpenNapSession& session) {
  return session.output.write_queue.size() > session.output.set_apart;
}

bool says_something(const SessionReplyBlocks& blocks) {
  return std::any_of(blocks.begin(), blocks.end(),
                     [](const protocol::SharedBytes& block) { return !block.empty(); });
}

// Where a reply comes from: an inline run, or the hand-over's wait, which has written what
// waited in the outbox while it waited for the reply.
enum class ReplyOrigin : std::uint8_t { Inline, HandOver };

// The rest of a run once its event has ended with `blocks` (none: the reply was dropped
// unsent, which is Io): other tasks run first when `yield` (a full inline burst); a reply
// that says something is written, and after an inline run what waits in the outbox follows
// it at once, as the hand-over's wait would have written it right after the reply; then the
// flush of the rows that ask for one.
boost::asio::awaitable<SessionStep> finish_run(OpenNapSession& session,
                                               std::optional<SessionReplyBlocks> blocks,
                                               ReplyOrigin origin, bool yield, bool flush) {
  if (yield) {
    const auto executor = co_await boost::asio::this_coro::executor;
    co_await boost::asio::post(executor, boost::asio::use_awaitable);
    const SessionStep caught_up = co_await wait_for_lagging_loops(session);
    if (ends_hand_over(caught_up)) {
      co_return caught_up;
    }
  }
  if (!blocks) {
    co_return io_code();
  }
  if (says_something(*blocks)) {
    const SessionStep written = co_await write_reply_blocks(session, *blocks);
    if (ends_hand_over(written)) {
      co_return written;
    }
    if (origin == ReplyOrigin::Inline) {
      const SessionStep flushed = co_await write_waiting_messages(session.output);
      if (ends_hand_over(flushed)) {
        co_return flushed;
      }
    }
  }
  if (flush && queued_behind_set_apart(session)) {
    const SessionStep flushed = co_await drain_local_outbox(session.output);
    if (ends_hand_over(flushed)) {
      co_return flushed;
    }
  }
  co_return SessionStep::Continue;
}

// The end of a run as finish_run would make it: the outcome when nothing is left to do
// (most events, a delivered message, answer nothing: no write, no flush), without a
// coroutine; else finish_run.
HandlerRun after_run(OpenNapSession& session, std::optional<SessionReplyBlocks> blocks,
                     ReplyOrigin origin, bool yield, bool flush) {
  if (!blocks) {
    if (!yield) {
      return io_code();
    }
    return finish_run(session, std::nullopt, origin, yield, flush);
  }
  if (!yield && !says_something(*blocks) && !(flush && queued_behind_set_apart(session))) {
    return SessionStep::Continue;
  }
  return finish_run(session, std::move(blocks), origin, yield, flush);
}

// The end of an inline run whose event has ended with `blocks`: after_run, letting other
// tasks run first when the burst is full.
HandlerRun after_inline_run(OpenNapSession& session, std::optional<SessionReplyBlocks> blocks,
                            bool flush, std::size_t frame_bytes) {
  const bool yield = inline_burst_full(session, frame_bytes);
  return after_run(session, std::move(blocks), ReplyOrigin::Inline, yield, flush);
}

// An event its plan runs in the session (`lane` is the session's) run to its end in the
// call by the lane's operations (run_now: the operation table's form that ends in the
// call, dispatch/event_operation_table.hpp), under a permit of the lane's slot taken at
// once: what hand_over's inline run does, without its coroutine. None when no permit is
// free or the event must wait; the event then goes to hand_over unchanged but for the
// fields fill_session_event sets again.
std::optional<HandlerRun> run_inline_now(OpenNapSession& session, const InlineEventLane& lane,
                                         SessionEvent& event, bool flush, std::size_t frame_bytes) {
  std::optional<SemaphorePermit> permit = lane.slot.try_acquire();
  if (!permit) {
    return std::nullopt;
  }
  // The run ends in this call, so its answer lands here directly, with no one-shot.
  std::optional<SessionReplyBlocks> blocks;
  event.session = session.accepted_login.handle;
  event.peer = session.peer_address;
  event.utf8 = session.utf8;
  event.reply = SessionReplySlot{&blocks};
  std::optional<EventCompletion> ended;
  {
    HandlerSlotScope scope(lane.slot, std::move(*permit));
    ended = lane.operations->run_now(event);
  }
  if (!ended) {
    // The event goes on to hand_over, which gives it a reply of its own.
    event.reply = std::monostate{};
    return std::nullopt;
  }
  return after_inline_run(session, std::move(blocks), flush, frame_bytes);
}

// Steps 3 to 7. An event its plan runs in the session (runs_in_session) runs, while a
// permit of the inline lane's slot is free, in the session's own task under that permit,
// and the session then lets other tasks run once a burst is full (inline_burst_full): a
// client that sends lines without pause neither keeps the thread nor fills its
// recipients' outboxes faster than they can write. Its reply is the one the executor's run would have sent; a reply
// dropped unsent is Io, as it is after a hand-over.
// `lane` is the session's inline lane when the event may run on it, else null.
boost::asio::awaitable<SessionStep> hand_over(OpenNapSession& session, SessionEvent event,
                                              const InlineEventLane* lane, bool flush,
                                              HandOverRace race, std::size_t frame_bytes) {
  std::optional<SemaphorePermit> permit;
  if (lane != nullptr) {
    permit = lane->slot.try_acquire();
  }
  HandlerRun rest = SessionStep::Continue;
  if (permit) {
    auto [reply_sender, receiver] = session.inline_replies.make();
    event.session = session.accepted_login.handle;
    fill_session_event(session, event, std::move(reply_sender));
    {
      HandlerSlotScope scope(lane->slot, std::move(*permit));
      (void)co_await start_on_lane(*lane, std::move(event), &scope);
    }
    std::optional<SessionReplyBlocks> blocks;
    (void)receiver.try_take(blocks);
    rest = after_inline_run(session, std::move(blocks), flush, frame_bytes);
  } else {
    std::expected<SessionReplyBlocks, SessionStep> reply =
        co_await start_exchange(session, std::move(event), race);
    if (!reply) {
      co_return reply.error();
    }
    rest = after_run(session, std::move(*reply), ReplyOrigin::HandOver, false, flush);
  }
  if (const SessionStep* outcome = std::get_if<SessionStep>(&rest)) {
    co_return *outcome;
  }
  co_return co_await std::move(std::get<boost::asio::awaitable<SessionStep>>(rest));
}

// The membership question of a raw frame command: a name leaves `raw` pending.
boost::asio::awaitable<SessionStep> check_raw_frame_channel(OpenNapSession& session,
                                                            SessionEvent event, Frame raw) {
  std::expected<SessionReplyBlocks, SessionStep> reply =
      co_await exchange(session, std::move(event));
  if (!reply) {
    co_return reply.error();
  }
  if (!reply->empty() && !reply->front().empty()) {
    session.pending_raw_frame = PendingRawFrame{std::move(raw), std::string(reply->front().view())};
  }
  co_return SessionStep::Continue;
}

} // namespace

namespace {

boost::asio::awaitable<SessionStep> stream_hand_over(OpenNapSession& session, SessionEvent event) {
  const std::expected<SessionStep, FrameStreamUnanswered> step =
      co_await hand_over_frame_stream(session, std::move(event));
  if (!step) {
    co_return close_code(SessionError::Kind::Io);
  }
  co_return *step;
}

// A channel join or part: its frames, then the notices for the channel's other members.
boost::asio::awaitable<SessionStep> membership_hand_over(OpenNapSession& session,
                                                         SessionEvent event) {
  co_return co_await exchange_channel_membership_event(session, std::move(event));
}

// Steps 3 to 7 of a claimed frame whose gate has passed: an inline event that ends in the
// call, else the coroutine to await.
HandlerRun carry_out(OpenNapSession& session, SessionMessagePlan& plan, std::size_t frame_bytes) {
  if (plan.step == HandlerStep::StreamHandOver) {
    return stream_hand_over(session, std::move(*plan.event));
  }
  if (plan.step == HandlerStep::MembershipHandOver) {
    return membership_hand_over(session, std::move(*plan.event));
  }
  if (plan.step == HandlerStep::RawFrameCheck) {
    return check_raw_frame_channel(session, std::move(*plan.event), std::move(*plan.raw));
  }
  const InlineEventLane* lane = plan.in_session ? session.inline_events.get() : nullptr;
  if (lane != nullptr) {
    if (std::optional<HandlerRun> ended =
            run_inline_now(session, *lane, *plan.event, plan.flush, frame_bytes)) {
      return std::move(*ended);
    }
  }
  return hand_over(session, std::move(*plan.event), lane, plan.flush, plan.race, frame_bytes);
}

} // namespace

std::optional<HandlerRun>
claim_session_message(OpenNapSession& session, const Frame& frame,
                      const std::optional<std::string>& frame_note) {
  const SessionMessageInput input{frame, frame_note, session.utf8, session.user_level()};
  SessionMessagePlan plan = plan_session_message(input);
  switch (plan.step) {
  case HandlerStep::NotMine:
    return std::nullopt;
  case HandlerStep::Drop:
    return HandlerRun(SessionStep::Continue);
  case HandlerStep::HandOver:
  case HandlerStep::StreamHandOver:
  case HandlerStep::MembershipHandOver:
  case HandlerStep::RawFrameCheck:
    break;
  }
  if (!session.accepted_login.armed) {
    if (plan.gate == RegistrationGate::SilentWithout) {
      return HandlerRun(SessionStep::Continue);
    }
    if (plan.gate != RegistrationGate::NotNeeded) {
      return HandlerRun(io_code());
    }
  }
  return carry_out(session, plan, frame.payload.size());
}

} // namespace kestrum
