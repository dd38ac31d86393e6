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
//   4. the awaited operation completed: its result; an operation that throws gives Io;
//   5. the outbox delivered a message: into the local write queue (LocalWriteQueue::queue);
//      a refusal ends the wait with its code; a closed outbox gives Io;
//   6. the read step returned: kSessionContinue goes on, a close code ends the wait.
// The close signal has no wake-up of its own; waits look at it every 50 ms.
//
// Results are SessionStep values: kSessionContinue when the operation completed (its
// value is then in the expected), else the close code that ended the wait. None of these
// runs the close sequence: the caller ends the session with the code.
//
// Everything runs on the session's task and borrows the record for the wait.

#include <chrono>
#include <exception>
#include <expected>
#include <optional>
#include <stdexcept>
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
// kSessionShutdownUnchanged; it ranks with the shutdown source). Without that switch
// such a change is ignored.
struct ServingOptions {
  bool serve_close_signal = true;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  SessionStep deadline_code = close_code(SessionError::Kind::EventQueueFull);
  bool end_on_shutdown_change = false;
};

// The result of a wait with `end_on_shutdown_change` that a change of the shutdown watch
// ended while the server is not shutting down. Not a close code.
inline constexpr SessionStep kSessionShutdownUnchanged = 0xfffd;

// Runs `operation` to its end while serving the session as above. kSessionContinue once
// it has completed; otherwise the operation is cancelled (and awaited) and the close code
// is returned. `operation` must not touch the session's input or output.
[[nodiscard]] boost::asio::awaitable<SessionStep>
serve_while(OpenNapSession& session, boost::asio::awaitable<void> operation,
            ServingOptions options = {});

namespace session_waits_detail {
template <class T>
boost::asio::awaitable<void> store_result(boost::asio::awaitable<T> operation, std::optional<T>* out) {
  try {
    out->emplace(co_await std::move(operation));
  } catch (const std::exception&) {
    // An operation that fails leaves no result: the wait answers Io.
  }
}
template <class T>
boost::asio::awaitable<void> store_reply(OneShotReceiver<T>* receiver, std::optional<T>* out) {
  std::optional<T> value = co_await receiver->wait();
  if (value) {
    out->emplace(std::move(*value));
    co_return;
  }
  // A cancelled wait is not an answer: it must not read as a dropped reply.
  const auto state = co_await boost::asio::this_coro::cancellation_state;
  if (state.cancelled() != boost::asio::cancellation_type::none) {
    throw std::runtime_error("reply wait cancelled");
  }
}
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
  if (step != kSessionContinue) {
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
  std::optional<T> result;
  boost::asio::awaitable<void> wrapped = session_waits_detail::store_reply(&reply, &result);
  const SessionStep step = co_await serve_while(session, std::move(wrapped), options);
  if (step != kSessionContinue) {
    co_return std::unexpected(step);
  }
  if (!result) {
    co_return std::unexpected(close_code(SessionError::Kind::Io));
  }
  co_return std::move(*result);
}

// A job of the blocking pool (run inline when the session has no pool). Pass a named
// callable, moved in. A started job is not cancellable: a wait that ends early still
// waits for it.
template <class F, class R = std::invoke_result_t<F&>>
[[nodiscard]] boost::asio::awaitable<std::expected<R, SessionStep>>
await_job_while_serving(OpenNapSession& session, F job, ServingOptions options = {}) {
  if (!session.services.pool) {
    co_return job();
  }
  std::shared_ptr<BlockingPool> pool = session.services.pool;
  boost::asio::awaitable<R> run = pool->run(std::move(job));
  co_return co_await await_while_serving(session, std::move(run), options);
}

// Hands `event` to the session's event queue, waiting for room while serving as above
// (with `options`): kSessionContinue once queued, EventQueueClosed when the queue's
// receiver is gone, or the close code met while waiting.
[[nodiscard]] boost::asio::awaitable<SessionStep>
send_session_event(OpenNapSession& session, SessionEvent event, ServingOptions options = {});

// Writes `blocks` in order with write_session_frames, skipping empty ones: kSessionContinue
// or the first close code.
[[nodiscard]] boost::asio::awaitable<SessionStep> write_reply_blocks(OpenNapSession& session,
                                                                     const SessionReplyBlocks& blocks);

// The event exchange of a logged-in session: requires an armed accepted login (else Io);
// fills the event's common fields (acting session, peer, text-encoding flag) and a
// one-shot reply of frame blocks, hands it over, waits for the reply (a dropped reply
// gives Io) and writes the blocks in order with write_session_frames (empty blocks
// skipped). kSessionContinue, or the first close code. Does not run the close sequence.
[[nodiscard]] boost::asio::awaitable<SessionStep> exchange_session_event(OpenNapSession& session,
                                                                         SessionEvent event);

// The same for a channel join or part (kinds 49 and 50), whose reply also carries the
// notices for the channel's other members: they are released once the reply's frames
// are written (on any earlier end the dropped reply still delivers them).
[[nodiscard]] boost::asio::awaitable<SessionStep>
exchange_channel_membership_event(OpenNapSession& session, SessionEvent event);

// The same for the login-phase checks (kinds 1 and 2), which need no accepted login:
// the reply comes in the four forms of LoginPhaseReply; `options` carries the login
// deadline (EventQueueFull while handing over). The frames of forms 0, 1 and 2 are
// written before the reply is returned; ending the session for form 1 is the caller's.
[[nodiscard]] boost::asio::awaitable<std::expected<LoginPhaseReply, SessionStep>>
exchange_login_phase_event(OpenNapSession& session, SessionEvent event, ServingOptions options);

// Takes one message of the outbox into the local write queue (LocalWriteQueue::queue).
[[nodiscard]] SessionStep queue_outbox_message(OpenNapSession& session, OutboxMessage message);

// Advances the input waiters by `consumed` bytes: a waiter whose remaining count is below
// it is fired and removed; every other keeps its count minus `consumed`, in order.
void advance_input_waiters(OpenNapSession& session, std::uint64_t consumed);

// The synchronous part of every wait: Shutdown when the shutdown watch is true (or gone),
// Backpressure when the close signal is raised (when `serve_close_signal`), else
// kSessionContinue.
[[nodiscard]] SessionStep check_stop_sources(OpenNapSession& session, bool serve_close_signal = true);

// Waits until the shutdown watch changes: true when it did (or the wait was cancelled: a
// spurious wake; callers look at the value again), false when the watch is gone. A
// session without a watch never returns.
[[nodiscard]] boost::asio::awaitable<bool> shutdown_changed(OpenNapSession& session);

// Waits until `at`; a cancelled wait ends early, without error.
[[nodiscard]] boost::asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point at);

} // namespace kestrum
