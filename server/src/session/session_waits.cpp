#include "session/session_waits.hpp"

#include <atomic>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "session/session_frame_writer.hpp"

namespace kestrum {

using Clock = std::chrono::steady_clock;
using session_waits_detail::OperationLook;
using session_waits_detail::ServedOperation;

namespace {

// An awaited operation of any kind, run as the wait's one child task on the session's
// executor. `completed` is set by the operation's own coroutine as it returns, so an
// operation that completes at once is seen by the wait's first look.
struct ChildOperation {
  std::atomic<bool> completed{false};
  std::atomic<bool> finished{false};
  boost::asio::cancellation_signal cancel;
};

boost::asio::awaitable<void> run_child_operation(boost::asio::awaitable<void> operation,
                                                 std::shared_ptr<ChildOperation> child) {
  try {
    co_await std::move(operation);
    child->completed.store(true, std::memory_order_release);
  } catch (...) {
    // A failed or cancelled operation has no result.
  }
}

OperationLook look_at_child(void* context) {
  const auto* child = static_cast<const ChildOperation*>(context);
  if (child->completed.load(std::memory_order_acquire)) {
    return {OperationLook::Kind::Done, SessionStep::Continue};
  }
  if (child->finished.load(std::memory_order_acquire)) {
    return {OperationLook::Kind::Failed, SessionStep::Continue};
  }
  return {};
}

struct OfferLook {
  SessionEventOffer* offer = nullptr;

  static OperationLook look(void* context) {
    switch (static_cast<OfferLook*>(context)->offer->state()) {
    case SessionEventOffer::State::Queued:
      return {OperationLook::Kind::Done, SessionStep::Continue};
    case SessionEventOffer::State::Refused:
    case SessionEventOffer::State::Idle:
      return {OperationLook::Kind::Done, close_code(SessionError::Kind::EventQueueClosed)};
    case SessionEventOffer::State::Waiting:
      break;
    }
    return {};
  }
};

// Sources 1 and 2 of every wait, and a change of the shutdown watch that leaves it
// false (SessionStep::ShutdownUnchanged, when the wait asks for it): SessionStep::Continue when
// none of them decides.
SessionStep look_at_stop_sources(OpenNapSession& session, const ServingOptions& options) {
  if (!options.serve_shutdown) {
    return options.serve_close_signal && session.close_signal.is_raised()
               ? close_code(SessionError::Kind::Backpressure)
               : SessionStep::Continue;
  }
  if (session.wake->shutdown_subscription) {
    switch (session.wake->shutdown_subscription->poll()) {
    case WatchPoll::Gone:
      return close_code(SessionError::Kind::Shutdown);
    case WatchPoll::Changed:
      if (options.end_on_shutdown_change && !session.output.shutdown_cache.is_set(session.shutdown)) {
        return SessionStep::ShutdownUnchanged;
      }
      break;
    case WatchPoll::Unchanged:
      break;
    }
  }
  return check_stop_sources(session, options.serve_close_signal);
}

} // namespace

std::shared_ptr<WakeBell> session_waits_detail::bell_of(const OpenNapSession& session) {
  return session.wake->bell();
}

SessionStep check_stop_sources(OpenNapSession& session, bool serve_close_signal) {
  if (session.output.shutdown_cache.is_set(session.shutdown)) {
    return close_code(SessionError::Kind::Shutdown);
  }
  if (serve_close_signal && session.close_signal.is_raised()) {
    return close_code(SessionError::Kind::Backpressure);
  }
  return SessionStep::Continue;
}

namespace {

// What one look at the sources of a serving wait found: a step that decides the wait,
// input read (look again before waiting), or nothing yet (the bell rings at the next
// change).
struct LookResult {
  enum class Kind : std::uint8_t { Decided, Again, Wait };
  Kind kind = Kind::Wait;
  SessionStep step = SessionStep::Pending;
};

LookResult decided(SessionStep step) { return {LookResult::Kind::Decided, step}; }

// `end_seen` belongs to the wait: the end of the client's stream ends the wait at the
// look after the one that found it, so that sources ranked above the socket which are
// ready at the same moment (a reply being sent right now) still come first; a posted
// ring makes sure that later look happens.
LookResult look_once(OpenNapSession& session, ServedOperation operation,
                     const ServingOptions& options, bool& end_seen) {
  const SessionStep stop = look_at_stop_sources(session, options);
  if (stop != SessionStep::Continue) {
    return decided(stop);
  }
  if (options.deadline && Clock::now() >= *options.deadline) {
    return decided(options.deadline_code);
  }
  const OperationLook looked = operation.look(operation.context);
  if (looked.kind == OperationLook::Kind::Done) {
    return decided(looked.step);
  }
  // The outbox: what arrived meanwhile waits in the local write queue.
  while (std::optional<OutboxMessage> message = session.outbox.try_recv()) {
    const SessionStep queued = queue_outbox_message(session, std::move(*message));
    if (queued != SessionStep::Continue) {
      return decided(queued);
    }
  }
  if (!options.serve_socket) {
    return looked.kind == OperationLook::Kind::Failed ? decided(close_code(SessionError::Kind::Io))
                                                      : LookResult{};
  }
  // The socket: one read per look, so the sources above are looked at between reads.
  const SessionStep read = session.io.read_now(*session.wake, /*keep_end=*/true);
  if (is_close_code(read)) {
    return decided(read);
  }
  if (session.io.input_ended) {
    if (end_seen) {
      return decided(close_code(SessionError::Kind::PeerClosed));
    }
    end_seen = true;
    boost::asio::post(session.wake->executor(), [bell = session.wake->bell()] { bell->ring(); });
  }
  if (looked.kind == OperationLook::Kind::Failed) {
    return decided(close_code(SessionError::Kind::Io));
  }
  return {read == SessionStep::Continue ? LookResult::Kind::Again : LookResult::Kind::Wait,
          SessionStep::Pending};
}

} // namespace

namespace {

// One stage of a serving wait: the operation it waits for and the options it serves with.
struct WaitStage {
  ServedOperation operation;
  const ServingOptions* options = nullptr;
};

// The loop of every serving wait: looks at the sources, then waits on the session's
// bell, until a look decides. When `then` is given, `first` completing with
// SessionStep::Continue passes the wait on to `then` instead of ending it. A socket wait
// started here is cancelled when the wait ends the session's work; after
// SessionStep::Continue it stays: every later read of the session goes through its
// wake-up, which takes what the wait brought first, and a pending wait spares the next
// start its read (a start's first read finds the socket empty nearly always, since the
// wait was started because it was).
boost::asio::awaitable<SessionStep> serve_stages(OpenNapSession& session, WaitStage first,
                                                 const WaitStage* then) {
  SessionWake& wake = *session.wake;
  WaitStage stage = first;
  SessionStep step = SessionStep::Pending;
  bool end_seen = false;
  for (;;) {
    const LookResult look = look_once(session, stage.operation, *stage.options, end_seen);
    if (look.kind == LookResult::Kind::Decided) {
      if (then != nullptr && look.step == SessionStep::Continue) {
        stage = *std::exchange(then, nullptr);
        continue;
      }
      step = look.step;
      break;
    }
    if (look.kind == LookResult::Kind::Again) {
      continue;
    }
    if (stage.options->deadline) {
      wake.arm_deadline(*stage.options->deadline);
    }
    co_await wake.bell()->wait_in_place();
  }
  if (step != SessionStep::Continue) {
    wake.cancel_socket_waits(*session.io.stream);
  }
  co_return step;
}

// The step a wait ends with before it begins: a stop source already raised or the
// deadline already passed; SessionStep::Continue when the wait is to begin.
SessionStep ended_before_start(OpenNapSession& session, const ServingOptions& options) {
  const SessionStep stop = check_stop_sources(session, options.serve_close_signal);
  if (stop != SessionStep::Continue) {
    return stop;
  }
  if (options.deadline && Clock::now() >= *options.deadline) {
    return options.deadline_code;
  }
  return SessionStep::Continue;
}

} // namespace

boost::asio::awaitable<SessionStep>
session_waits_detail::serve_until(OpenNapSession& session, ServedOperation operation,
                                  ServingOptions options) {
  co_return co_await serve_stages(session, WaitStage{operation, &options}, nullptr);
}

boost::asio::awaitable<SessionStep>
session_waits_detail::hand_over_and_serve(OpenNapSession& session, SessionEvent event,
                                          ServedOperation reply, ServingOptions handing_over,
                                          ServingOptions waiting) {
  const SessionStep stop = handing_over.serve_shutdown
                               ? check_stop_sources(session, handing_over.serve_close_signal)
                               : look_at_stop_sources(session, handing_over);
  if (stop != SessionStep::Continue) {
    co_return stop;
  }
  if (handing_over.deadline && Clock::now() >= *handing_over.deadline) {
    co_return handing_over.deadline_code;
  }
  SessionEventOffer offer;
  offer.start(session.session_events, std::move(event), session.wake->bell(),
              /*ring_when_queued=*/false);
  OfferLook offer_look{&offer};
  const WaitStage then{reply, &waiting};
  co_return co_await serve_stages(session, WaitStage{{&offer_look, &OfferLook::look}, &handing_over},
                                  &then);
}

boost::asio::awaitable<SessionStep> serve_while(OpenNapSession& session,
                                                boost::asio::awaitable<void> operation,
                                                ServingOptions options) {
  if (const SessionStep ended = ended_before_start(session, options);
      ended != SessionStep::Continue) {
    co_return ended;
  }
  const std::shared_ptr<WakeBell> bell = session.wake->bell();
  auto child = std::make_shared<ChildOperation>();
  auto on_end = [child, bell](const std::exception_ptr&) {
    child->finished.store(true, std::memory_order_release);
    bell->ring();
  };
  const auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::awaitable<void> body = run_child_operation(std::move(operation), child);
  boost::asio::co_spawn(executor, std::move(body),
                        boost::asio::bind_cancellation_slot(child->cancel.slot(), std::move(on_end)));
  const ServedOperation served{child.get(), &look_at_child};
  const SessionStep step = co_await session_waits_detail::serve_until(session, served, options);
  if (!child->finished.load(std::memory_order_acquire) &&
      !child->completed.load(std::memory_order_acquire)) {
    // An earlier source ended the wait: the operation is cancelled and awaited, so
    // nothing it touches outlives the wait.
    child->cancel.emit(boost::asio::cancellation_type::terminal);
    while (!child->finished.load(std::memory_order_acquire)) {
      (void)co_await bell->wait_code();
    }
  }
  co_return step;
}

SessionStep queue_outbox_message(OpenNapSession& session, OutboxMessage message) {
  return session.output.write_queue.queue(std::move(message));
}

boost::asio::awaitable<SessionStep> send_session_event(OpenNapSession& session, SessionEvent event,
                                                       ServingOptions options) {
  if (const SessionStep ended = ended_before_start(session, options);
      ended != SessionStep::Continue) {
    co_return ended;
  }
  // A hand-over that an earlier source cuts short is withdrawn with the offer: the event
  // is dropped, never handed over late.
  SessionEventOffer offer;
  offer.start(session.session_events, std::move(event), session.wake->bell());
  OfferLook look{&offer};
  const ServedOperation served{&look, &OfferLook::look};
  co_return co_await session_waits_detail::serve_until(session, served, options);
}

boost::asio::awaitable<SessionStep> write_reply_blocks(OpenNapSession& session,
                                                       const SessionReplyBlocks& blocks) {
  for (const protocol::SharedBytes& block : blocks) {
    if (block.empty()) {
      continue;
    }
    const SessionStep written = co_await write_session_frames(session.output, block.view());
    if (written != SessionStep::Continue) {
      co_return written;
    }
  }
  co_return SessionStep::Continue;
}

namespace {

// Hands `event` over for the logged-in session with a one-shot reply of `Reply` and
// awaits the answer while serving the session; the step that ended the exchange early
// otherwise.
template <class Reply>
boost::asio::awaitable<std::expected<Reply, SessionStep>>
exchange_logged_in_event(OpenNapSession& session, SessionEvent event) {
  if (!session.accepted_login.armed) {
    co_return std::unexpected(close_code(SessionError::Kind::Io));
  }
  auto [reply_sender, reply] = make_one_shot<Reply>();
  event.session = session.accepted_login.handle;
  fill_session_event(session, event, std::move(reply_sender));
  const ServingOptions options;
  co_return co_await exchange_while_serving(session, std::move(event), reply, options, options);
}

} // namespace

boost::asio::awaitable<SessionStep> exchange_session_event(OpenNapSession& session,
                                                           SessionEvent event) {
  std::expected<SessionReplyBlocks, SessionStep> blocks =
      co_await exchange_logged_in_event<SessionReplyBlocks>(session, std::move(event));
  if (!blocks) {
    co_return blocks.error();
  }
  co_return co_await write_reply_blocks(session, *blocks);
}

boost::asio::awaitable<SessionStep> exchange_channel_membership_event(OpenNapSession& session,
                                                                      SessionEvent event) {
  std::expected<ChannelMembershipReply, SessionStep> answer =
      co_await exchange_logged_in_event<ChannelMembershipReply>(session, std::move(event));
  if (!answer) {
    co_return answer.error();
  }
  const SessionStep written = co_await write_reply_blocks(session, answer->frames);
  if (written == SessionStep::Continue) {
    answer->notifications.release();
  }
  co_return written;
}

boost::asio::awaitable<std::expected<LoginPhaseReply, SessionStep>>
exchange_login_phase_event(OpenNapSession& session, SessionEvent event, ServingOptions options) {
  auto [reply_sender, reply] = make_one_shot<LoginPhaseReply>();
  fill_session_event(session, event, std::move(reply_sender));
  // The answer itself is awaited without the deadline: only the hand-over races it.
  ServingOptions waiting = options;
  waiting.deadline.reset();
  std::expected<LoginPhaseReply, SessionStep> answer =
      co_await exchange_while_serving(session, std::move(event), reply, options, waiting);
  if (!answer) {
    co_return answer;
  }
  if (answer->form != LoginPhaseReply::Form::Nothing && !answer->frames.empty()) {
    const SessionStep written = co_await write_session_frames(session.output, answer->frames);
    if (written != SessionStep::Continue) {
      co_return std::unexpected(written);
    }
  }
  co_return answer;
}

} // namespace kestrum
