#pragma once

// How a client session waits for another task while its connection stays serviced.
//
// Every wait is a biased selection polled in a fixed order each time it wakes; the first
// ready source wins, and a source whose work completed in the same wake still has its
// effect (bytes read reach the buffers, a received outbox message reaches the local
// write queue) even when an earlier source decides:
//   1. the shutdown watch: true, or the watch gone: Shutdown; a change that leaves it
//      false is ignored unless the wait asks otherwise (ServingOptions);
//   2. the close signal raised: Backpressure (refined later by the close sequence);
//   3. (waits with a deadline) the deadline passed: the caller's code;
//   4. the awaited operation completed: its result; an operation that throws gives Io
//      (ranked below what the outbox and the read step bring in the same wake);
//   5. the outbox delivered a message: into the local write queue (LocalWriteQueue::queue);
//      a refusal ends the wait with its code; a closed outbox gives Io;
//   6. the read step returned: SessionStep::Continue goes on, a close code ends the wait.
//
// How it waits: every source rings the session's one bell (SessionWake) when it changes,
// and each wake-up looks at the sources above in order, without waiting on any of them:
// no task, parallel group or cancellation slot is made per wait. A reply and a
// hand-over to the event queue are looked at directly; any other awaited operation runs
// as one child task that rings the bell when it ends (and is cancelled, then awaited,
// when an earlier source ends the wait).
//
// Results are SessionStep values: SessionStep::Continue when the operation completed (its
// value is then in the expected), else the close code that ended the wait. None of these
// runs the close sequence: the caller ends the session with the code.
//
// Everything runs on the session's task and borrows the record for the wait.

#include <chrono>
#include <cstdint>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "async/one_shot.hpp"
#include "runtime/session_event.hpp"
#include "session/open_nap_session.hpp"
#include "session/session_step.hpp"

namespace kestrum {

// What a wait serves besides the operation: the close signal (off in the login phase),
// an optional deadline that ends the wait with `deadline_code`, and whether a change of
// the shutdown watch that leaves it false ends the wait too (with
// SessionStep::ShutdownUnchanged; it ranks with the shutdown source). Without that switch
// such a change is ignored. A wait that does not serve the shutdown watch at all (only
// a hand-over that must not be raced against it) leaves the watch for the next wait.
struct ServingOptions {
  bool serve_close_signal = true;
  bool serve_shutdown = true;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  SessionStep deadline_code = close_code(SessionError::Kind::EventQueueFull);
  bool end_on_shutdown_change = false;
  // Off: the socket is not read (source 6 is left out), so the end of the client's
  // stream cannot end the wait before the frames already read have been handled.
  bool serve_socket = true;
};

// Runs `operation` to its end while serving the session as above. SessionStep::Continue once
// it has completed; otherwise the operation is cancelled (and awaited) and the close code
// is returned. `operation` must not touch the session's input or output.
[[nodiscard]] boost::asio::awaitable<SessionStep>
serve_while(OpenNapSession& session, boost::asio::awaitable<void> operation,
            ServingOptions options = {});

namespace session_waits_detail {

// What one look at the awaited operation found.
struct OperationLook {
  enum class Kind : std::uint8_t { NotYet, Done, Failed };
  Kind kind = Kind::NotYet;
  SessionStep step = SessionStep::Continue; // Done: the wait's answer
};

// The awaited operation of a wait, looked at once per wake-up without waiting.
struct ServedOperation {
  void* context = nullptr;
  OperationLook (*look)(void* context) = nullptr;
};

// The wait itself: serves the session's sources in the order above until `operation`
// is done (its step) or an earlier source decides (that source's code).
[[nodiscard]] boost::asio::awaitable<SessionStep>
serve_until(OpenNapSession& session, ServedOperation operation, ServingOptions options);

template <class T>
boost::asio::awaitable<void> store_result(boost::asio::awaitable<T> operation, std::optional<T>* out) {
  try {
    out->emplace(co_await std::move(operation));
  } catch (const std::exception&) {
    // An operation that fails leaves no result: the wait answers Io.
  }
}

template <class T>
struct ReplyLook {
  OneShotReceiver<T>* reply = nullptr;
  std::optional<T> value;
  bool dropped = false;

  static OperationLook look(void* context) {
    auto* self = static_cast<ReplyLook*>(context);
    if (!self->value && !self->dropped) {
      switch (self->reply->try_take(self->value)) {
      case OneShotState::Pending:
        return {};
      case OneShotState::Value:
        break;
      case OneShotState::Dropped:
        self->dropped = true;
        break;
      }
    }
    return {OperationLook::Kind::Done, SessionStep::Continue};
  }
};

// The session's bell, for the sources a wait attaches.
[[nodiscard]] std::shared_ptr<WakeBell> bell_of(const OpenNapSession& session);

// The wait of exchange_while_serving: hands `event` over, then waits for `reply`.
[[nodiscard]] boost::asio::awaitable<SessionStep>
hand_over_and_serve(OpenNapSession& session, SessionEvent event, ServedOperation reply,
                    ServingOptions handing_over, ServingOptions waiting);

} // namespace session_waits_detail

// An awaitable operation.
template <class T>
[[nodiscard]] boost::asio::awaitable<std::expected<T, SessionStep>>
await_while_serving(OpenNapSession& session, boost::asio::awaitable<T> operation,
                    ServingOptions options = {}) {
  std::optional<T> result;
  boost::asio::awaitable<void> wrapped =
      session_waits_detail::store_result(std::move(operation), &result);
  const SessionStep step = co_await serve_while(session, std::move(wrapped), options);
  if (step != SessionStep::Continue) {
    co_return std::unexpected(step);
  }
  if (!result) {
    co_return std::unexpected(close_code(SessionError::Kind::Io));
  }
  co_return std::move(*result);
}

// A one-shot reply: its value, or Io when the replying task dropped the sender unsent.
template <class T>
[[nodiscard]] boost::asio::awaitable<std::expected<T, SessionStep>>
await_while_serving(OpenNapSession& session, OneShotReceiver<T>& reply, ServingOptions options = {}) {
  reply.attach(session_waits_detail::bell_of(session));
  session_waits_detail::ReplyLook<T> state{&reply, std::nullopt, false};
  const session_waits_detail::ServedOperation operation{&state,
                                                        &session_waits_detail::ReplyLook<T>::look};
  const SessionStep step = co_await session_waits_detail::serve_until(session, operation, options);
  if (step != SessionStep::Continue) {
    co_return std::unexpected(step);
  }
  if (!state.value) {
    co_return std::unexpected(close_code(SessionError::Kind::Io));
  }
  co_return std::move(*state.value);
}

// Waits for `signal` to be answered or its sender to go away unsent, either of which
// is SessionStep::Continue (the value is dropped: only the moment counts), while serving
// as above; otherwise the step of the source that ended the wait.
template <class T>
[[nodiscard]] boost::asio::awaitable<SessionStep>
await_signal_while_serving(OpenNapSession& session, OneShotReceiver<T>& signal,
                           ServingOptions options = {}) {
  signal.attach(session_waits_detail::bell_of(session));
  session_waits_detail::ReplyLook<T> state{&signal, std::nullopt, false};
  const session_waits_detail::ServedOperation operation{&state,
                                                        &session_waits_detail::ReplyLook<T>::look};
  co_return co_await session_waits_detail::serve_until(session, operation, options);
}

// Fills the fields every handed-over event takes from its session (the peer address and
// the text-encoding flag) and the sender of its one-shot reply; the acting session is the
// caller's to set, as the login-phase checks have none.
template <class Reply>
SessionEvent& fill_session_event(const OpenNapSession& session, SessionEvent& event,
                                 OneShotSender<Reply> reply) {
  event.peer = session.peer_address;
  event.utf8 = session.utf8;
  event.reply = std::move(reply);
  return event;
}

// Hands `event` to the session's event queue and waits for its one-shot `reply`, in one
// wait, as send_session_event followed by await_while_serving would: while the event
// waits for room the wait serves with `handing_over`, once it is queued with `waiting`
// (nothing wakes the session just because its event was queued). The reply's value, or
// the step that ended the exchange: EventQueueClosed when the queue's receiver is gone,
// Io when the reply is dropped unsent, or the close code of a source. An event still
// waiting for room when a source ends the exchange is withdrawn: dropped, never handed
// over late.
template <class T>
[[nodiscard]] boost::asio::awaitable<std::expected<T, SessionStep>>
exchange_while_serving(OpenNapSession& session, SessionEvent event, OneShotReceiver<T>& reply,
                       ServingOptions handing_over, ServingOptions waiting) {
  reply.attach(session_waits_detail::bell_of(session));
  session_waits_detail::ReplyLook<T> state{&reply, std::nullopt, false};
  const session_waits_detail::ServedOperation operation{&state,
                                                        &session_waits_detail::ReplyLook<T>::look};
  const SessionStep step = co_await session_waits_detail::hand_over_and_serve(
      session, std::move(event), operation, handing_over, waiting);
  if (step != SessionStep::Continue) {
    co_return std::unexpected(step);
  }
  if (!state.value) {
    co_return std::unexpected(close_code(SessionError::Kind::Io));
  }
  co_return std::move(*state.value);
}

// Hands `event` to the session's event queue, waiting for room while serving as above
// (with `options`): SessionStep::Continue once queued, EventQueueClosed when the queue's
// receiver is gone, or the close code met while waiting.
[[nodiscard]] boost::asio::awaitable<SessionStep>
send_session_event(OpenNapSession& session, SessionEvent event, ServingOptions options = {});

// Writes `blocks` in order with write_session_frames, skipping empty ones: SessionStep::Continue
// or the first close code.
[[nodiscard]] boost::asio::awaitable<SessionStep> write_reply_blocks(OpenNapSession& session,
                                                                     const SessionReplyBlocks& blocks);

// The event exchange of a logged-in session: requires an armed accepted login (else Io);
// fills the event's common fields (acting session, peer, text-encoding flag) and a
// one-shot reply of frame blocks, hands it over, waits for the reply (a dropped reply
// gives Io) and writes the blocks in order with write_session_frames (empty blocks
// skipped). SessionStep::Continue, or the first close code. Does not run the close sequence.
[[nodiscard]] boost::asio::awaitable<SessionStep> exchange_session_event(OpenNapSession& session,
                                                                         SessionEvent event);

// The same for a channel join or part (ChannelJoin, ChannelPart), whose reply also carries the
// notices for the channel's other members: they are released once the reply's frames
// are written (on any earlier end the dropped reply still delivers them).
[[nodiscard]] boost::asio::awaitable<SessionStep>
exchange_channel_membership_event(OpenNapSession& session, SessionEvent event);

// The same for the login-phase checks (NicknameCheck and PasswordCheck), which need no
// accepted login: the reply comes in the four forms of LoginPhaseReply; `options` carries the login
// deadline (EventQueueFull while handing over). The frames of forms 0, 1 and 2 are
// written before the reply is returned; ending the session for form 1 is the caller's.
[[nodiscard]] boost::asio::awaitable<std::expected<LoginPhaseReply, SessionStep>>
exchange_login_phase_event(OpenNapSession& session, SessionEvent event, ServingOptions options);

// Takes one message of the outbox into the local write queue (LocalWriteQueue::queue).
[[nodiscard]] SessionStep queue_outbox_message(OpenNapSession& session, OutboxMessage message);

// The synchronous part of every wait: Shutdown when the shutdown watch is true (or gone),
// Backpressure when the close signal is raised (when `serve_close_signal`), else
// SessionStep::Continue.
[[nodiscard]] SessionStep check_stop_sources(OpenNapSession& session, bool serve_close_signal = true);

} // namespace kestrum
