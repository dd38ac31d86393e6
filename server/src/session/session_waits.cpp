#include "session/session_waits.hpp"

#include <stdexcept>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "session/session_frame_writer.hpp"

namespace kestrum {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

// The close signal has no wake-up of its own.
constexpr auto kCloseSignalPoll = std::chrono::milliseconds(50);

// Which source ended a serving loop; lower is earlier in the biased order.
enum class Source : std::uint8_t {
  None,
  Shutdown,
  ShutdownUnchanged,
  CloseSignal,
  Deadline,
  Outbox,
  Read,
};

struct ServeEnd {
  Source source = Source::None;
  SessionStep code = kSessionPending;
};

// What the sources of one wake brought.
struct Wake {
  bool shutdown_gone = false;
  bool shutdown_changed = false;
  SessionStep outbox = kSessionPending;
  SessionStep read = kSessionPending;
};

boost::asio::awaitable<void> shutdown_branch(OpenNapSession* session, Wake* wake) {
  const bool changed = co_await shutdown_changed(*session);
  if (!changed) {
    wake->shutdown_gone = true;
    co_return;
  }
  // A cancelled wait (another branch won) also answers true: that is no change.
  const auto state = co_await boost::asio::this_coro::cancellation_state;
  wake->shutdown_changed = state.cancelled() == boost::asio::cancellation_type::none;
}

boost::asio::awaitable<void> timer_branch(Clock::time_point at) { co_await sleep_until(at); }

boost::asio::awaitable<void> outbox_branch(OpenNapSession* session, Wake* wake) {
  std::optional<OutboxMessage> message = co_await session->outbox.recv();
  if (message) {
    wake->outbox = queue_outbox_message(*session, std::move(*message));
    co_return;
  }
  const auto state = co_await boost::asio::this_coro::cancellation_state;
  if (state.cancelled() == boost::asio::cancellation_type::none) {
    // The session holds a sender of its own outbox: closed only while torn down.
    wake->outbox = close_code(SessionError::Kind::Io);
  }
}

boost::asio::awaitable<void> read_branch(OpenNapSession* session, Wake* wake) {
  wake->read = co_await session->io.read_step();
}

boost::asio::awaitable<void> serve_loop(OpenNapSession* session, ServingOptions options,
                                        ServeEnd* end) {
  for (;;) {
    const SessionStep stop = check_stop_sources(*session, options.serve_close_signal);
    if (stop != kSessionContinue) {
      *end = {stop == close_code(SessionError::Kind::Shutdown) ? Source::Shutdown
                                                               : Source::CloseSignal,
              stop};
      co_return;
    }
    if (options.deadline && Clock::now() >= *options.deadline) {
      *end = {Source::Deadline, options.deadline_code};
      co_return;
    }
    Wake wake;
    const Clock::time_point poll_at =
        options.serve_close_signal ? Clock::now() + kCloseSignalPoll : Clock::time_point::max();
    const Clock::time_point wake_at =
        options.deadline ? std::min(*options.deadline, poll_at) : poll_at;
    co_await (shutdown_branch(session, &wake) || timer_branch(wake_at) ||
              outbox_branch(session, &wake) || read_branch(session, &wake));
    if (wake.shutdown_gone) {
      *end = {Source::Shutdown, close_code(SessionError::Kind::Shutdown)};
      co_return;
    }
    if (options.end_on_shutdown_change && wake.shutdown_changed &&
        !(session->shutdown && session->shutdown->get())) {
      *end = {Source::ShutdownUnchanged, kSessionShutdownUnchanged};
      co_return;
    }
    const SessionStep again = check_stop_sources(*session, options.serve_close_signal);
    if (again != kSessionContinue) {
      *end = {again == close_code(SessionError::Kind::Shutdown) ? Source::Shutdown
                                                                : Source::CloseSignal,
              again};
      co_return;
    }
    if (options.deadline && Clock::now() >= *options.deadline) {
      *end = {Source::Deadline, options.deadline_code};
      co_return;
    }
    if (is_close_code(wake.outbox)) {
      *end = {Source::Outbox, wake.outbox};
      co_return;
    }
    if (is_close_code(wake.read)) {
      *end = {Source::Read, wake.read};
      co_return;
    }
  }
}

struct OperationEnd {
  bool completed = false;
};

boost::asio::awaitable<void> operation_branch(boost::asio::awaitable<void> operation,
                                              OperationEnd* end) {
  try {
    co_await std::move(operation);
    end->completed = true;
  } catch (...) {
    // A failed or cancelled operation has no result.
  }
}

boost::asio::awaitable<void> post_event(SessionEventSender* sender, SessionEvent event,
                                        bool* queued) {
  *queued = co_await sender->post(std::move(event));
  if (!*queued) {
    // A post cancelled because another source won is no answer of the queue: it must not
    // read as a closed queue, which would outrank that source.
    const auto state = co_await boost::asio::this_coro::cancellation_state;
    if (state.cancelled() != boost::asio::cancellation_type::none) {
      throw std::runtime_error("hand-over cancelled");
    }
  }
}

} // namespace

SessionStep check_stop_sources(OpenNapSession& session, bool serve_close_signal) {
  if (session.shutdown && session.shutdown->get()) {
    return close_code(SessionError::Kind::Shutdown);
  }
  if (serve_close_signal && session.close_signal.is_raised()) {
    return close_code(SessionError::Kind::Backpressure);
  }
  return kSessionContinue;
}

boost::asio::awaitable<void> sleep_until(Clock::time_point at) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, at);
  [[maybe_unused]] auto [error] =
      co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

boost::asio::awaitable<bool> shutdown_changed(OpenNapSession& session) {
  if (!session.shutdown_subscription) {
    co_await sleep_until(Clock::time_point::max());
    co_return true;
  }
  const bool changed = co_await session.shutdown_subscription->changed();
  if (!changed) {
    // A cancelled wait reads like a gone watch; it is only a spurious wake.
    const auto state = co_await boost::asio::this_coro::cancellation_state;
    if (state.cancelled() != boost::asio::cancellation_type::none) {
      co_return true;
    }
  }
  co_return changed;
}

boost::asio::awaitable<SessionStep> serve_while(OpenNapSession& session,
                                                boost::asio::awaitable<void> operation,
                                                ServingOptions options) {
  const SessionStep stop = check_stop_sources(session, options.serve_close_signal);
  if (stop != kSessionContinue) {
    co_return stop;
  }
  if (options.deadline && Clock::now() >= *options.deadline) {
    co_return options.deadline_code;
  }
  OperationEnd operation_end;
  ServeEnd serve_end;
  co_await (operation_branch(std::move(operation), &operation_end) ||
            serve_loop(&session, options, &serve_end));
  // Biased: the stop sources and the deadline outrank a completed operation, which
  // outranks what the outbox and the read step brought in the same wake. A shutdown
  // change that left the flag false comes first of all, unless the flag is set now.
  if (serve_end.source == Source::ShutdownUnchanged &&
      !(session.shutdown && session.shutdown->get())) {
    co_return kSessionShutdownUnchanged;
  }
  const SessionStep again = check_stop_sources(session, options.serve_close_signal);
  if (again != kSessionContinue) {
    co_return again;
  }
  if (serve_end.source == Source::Shutdown || serve_end.source == Source::CloseSignal ||
      serve_end.source == Source::Deadline) {
    co_return serve_end.code;
  }
  if (operation_end.completed) {
    co_return kSessionContinue;
  }
  if (serve_end.source != Source::None) {
    co_return serve_end.code;
  }
  co_return close_code(SessionError::Kind::Io); // the operation failed
}

SessionStep queue_outbox_message(OpenNapSession& session, OutboxMessage message) {
  return session.output.write_queue.queue(std::move(message));
}

void advance_input_waiters(OpenNapSession& session, std::uint64_t consumed) {
  if (consumed == 0) {
    return;
  }
  std::vector<InputWaiter>& waiters = session.output.input_waiters;
  std::vector<InputWaiter> kept;
  kept.reserve(waiters.size());
  for (InputWaiter& waiter : waiters) {
    if (waiter.remaining < consumed) {
      if (waiter.signal) {
        (void)waiter.signal->send(true);
      }
    } else {
      waiter.remaining -= consumed;
      kept.push_back(std::move(waiter));
    }
  }
  waiters = std::move(kept);
}

boost::asio::awaitable<SessionStep> send_session_event(OpenNapSession& session, SessionEvent event,
                                                       ServingOptions options) {
  bool queued = false;
  boost::asio::awaitable<void> post = post_event(&session.session_events, std::move(event), &queued);
  const SessionStep step = co_await serve_while(session, std::move(post), options);
  if (step != kSessionContinue) {
    co_return step;
  }
  co_return queued ? kSessionContinue : close_code(SessionError::Kind::EventQueueClosed);
}

namespace {

template <class Reply>
SessionEvent& fill_common(OpenNapSession& session, SessionEvent& event, OneShotSender<Reply> reply) {
  event.peer = session.peer_address;
  event.utf8 = session.utf8;
  event.reply = std::move(reply);
  return event;
}

} // namespace

boost::asio::awaitable<SessionStep> write_reply_blocks(OpenNapSession& session,
                                                       const SessionReplyBlocks& blocks) {
  for (const protocol::SharedBytes& block : blocks) {
    if (block.empty()) {
      continue;
    }
    const SessionStep written = co_await write_session_frames(session.output, block.view());
    if (written != kSessionContinue) {
      co_return written;
    }
  }
  co_return kSessionContinue;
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
  auto [reply_sender, reply] = make_one_shot<Reply>(co_await boost::asio::this_coro::executor);
  event.session = session.accepted_login.handle;
  fill_common(session, event, std::move(reply_sender));
  const ServingOptions options;
  const SessionStep sent = co_await send_session_event(session, std::move(event), options);
  if (sent != kSessionContinue) {
    co_return std::unexpected(sent);
  }
  co_return co_await await_while_serving(session, reply, options);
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
  if (written == kSessionContinue) {
    answer->notifications.release();
  }
  co_return written;
}

boost::asio::awaitable<std::expected<LoginPhaseReply, SessionStep>>
exchange_login_phase_event(OpenNapSession& session, SessionEvent event, ServingOptions options) {
  auto [reply_sender, reply] =
      make_one_shot<LoginPhaseReply>(co_await boost::asio::this_coro::executor);
  fill_common(session, event, std::move(reply_sender));
  const SessionStep sent = co_await send_session_event(session, std::move(event), options);
  if (sent != kSessionContinue) {
    co_return std::unexpected(sent);
  }
  // The answer itself is awaited without the deadline: only the hand-over races it.
  ServingOptions waiting = options;
  waiting.deadline.reset();
  std::expected<LoginPhaseReply, SessionStep> answer =
      co_await await_while_serving(session, reply, waiting);
  if (!answer) {
    co_return answer;
  }
  if (answer->form != LoginPhaseReply::Form::Nothing && !answer->frames.empty()) {
    const SessionStep written = co_await write_session_frames(session.output, answer->frames);
    if (written != kSessionContinue) {
      co_return std::unexpected(written);
    }
  }
  co_return answer;
}

} // namespace kestrum
