#include "session/session_routing.hpp"

#include <algorithm>
#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>


#include "async/one_shot.hpp"
#include "core/diagnostic_line.hpp"
#include "protocol/session/echo.hpp"
#include "protocol/frames/message_type.hpp"
#include "protocol/frames/payload_request.hpp"
#include "runtime/client_message_table.hpp"
#include "session/answer_forwarding.hpp"
#include "session/server_pong.hpp"
#include "session/session_frame_writer.hpp"
#include "session/session_hand_off.hpp"
#include "session/session_waits.hpp"
#include "session/session_share_hashes.hpp"
#include "session/session_share_path.hpp"
#include "session/share_frame_transcode.hpp"
#include "session/share_holder_proof.hpp"

namespace kestrum {

using protocol::MessageType;

using protocol::Frame;

namespace {

using Clock = std::chrono::steady_clock;

SessionStep framing_code() noexcept {
  return close_code(SessionError::rejected(ProtocolRejection::Framing));
}

} // namespace

namespace {

// The answer the driver gives itself (an echo, a 10124): its wire bytes, or the encoder's
// error when it does not fit the session's payload limit.
using DriverReply = std::optional<std::expected<protocol::SharedBytes, protocol::FrameCodecError>>;

boost::asio::awaitable<SessionStep> write_driver_reply(OpenNapSession& session, DriverReply reply) {
  if (!reply->has_value()) {
    co_return framing_code();
  }
  const SessionStep written = co_await write_session_frames(session.output, reply->value().view());
  co_return written;
}

boost::asio::awaitable<SessionStep> exchange_outcome(OpenNapSession& session, SessionEvent event) {
  const SessionStep step = co_await exchange_session_event(session, std::move(event));
  co_return step;
}

// The message of the day: the runtime sees a request only once the post-login delay has
// passed; earlier ones are consumed without effect.
boost::asio::awaitable<SessionStep> route_motd_request(OpenNapSession& session) {
  if (!session.logged_in_at || Clock::now() - *session.logged_in_at <= session.post_login_event_delay) {
    co_return SessionStep::Continue;
  }
  SessionEvent event(SessionEventKind::Motd, std::monostate{});
  co_return co_await exchange_outcome(session, std::move(event));
}

// The share family (and what the extension handler passed on) takes the share path:
// its gate, the batching of submissions and the frame stream of the runtime's answer.
boost::asio::awaitable<SessionStep> route_share_command(OpenNapSession& session, Frame frame,
                                                        std::optional<std::string> note) {
  const SessionStep step = co_await run_session_share_path(session, frame, std::move(note));
  co_return step;
}

void log_password_check_degraded(const OpenNapSession& session) {
  session_line_with_word("KESTRUM_PASSWORD_CHECK_DEGRADED", session, "online-response-invariant")
      .emit();
}

// The password check after login: an empty text and payload (the frame's payload is not
// read). Only the logged-in reply forms are used.
boost::asio::awaitable<SessionStep> route_password_check(OpenNapSession& session) {
  if (!session.accepted_login.armed) {
    co_return close_code(SessionError::Kind::Io);
  }
  auto [reply_sender, reply] = make_one_shot<LoginPhaseReply>();
  SessionEvent event(SessionEventKind::PasswordCheck, CheckEventContent{});
  event.session = session.accepted_login.handle;
  fill_session_event(session, event, std::move(reply_sender));
  const ServingOptions options;
  std::expected<LoginPhaseReply, SessionStep> answer =
      co_await exchange_while_serving(session, std::move(event), reply, options, options);
  if (!answer) {
    co_return answer.error();
  }
  switch (answer->form) {
  case LoginPhaseReply::Form::LoggedInFrames:
    if (!answer->frames.empty()) {
      const SessionStep written = co_await write_session_frames(session.output, answer->frames);
      co_return written;
    }
    co_return SessionStep::Continue;
  case LoginPhaseReply::Form::Nothing:
    co_return SessionStep::Continue;
  case LoginPhaseReply::Form::Frames:
  case LoginPhaseReply::Form::FramesThenRefuse:
    // Forms of the login phase: a logged-in session never acts on them.
    log_password_check_degraded(session);
    co_return SessionStep::Continue;
  }
  co_return SessionStep::Continue;
}

// The types the routing takes itself, before it asks the client message table or after
// it: a row for one of them would never run, or would take the frame from the routing.
constexpr MessageType kTakenBeforeTheTable[] = {
    MessageType::Echo, MessageType::FixedAnswerQuery, MessageType::MotdLine,
    MessageType::DirectBrowseError};
constexpr MessageType kTakenAfterTheTable[] = {
    MessageType::PasswordCheck, MessageType::NicknameCheck, MessageType::Login};

template <std::size_t N>
constexpr bool no_row_claims(const MessageType (&types)[N]) {
  return std::none_of(std::begin(types), std::end(types), [](MessageType type) {
    return client_message(protocol::wire(type)) != nullptr;
  });
}
static_assert(no_row_claims(kTakenBeforeTheTable), "a row claims a type the routing answers first");
static_assert(no_row_claims(kTakenAfterTheTable), "a row claims a type the routing takes after it");

SessionStep drop_unknown(OpenNapSession& session, std::uint16_t message_type) {
  if (session.unknown_types_reported.mark_type_reported(message_type)) {
    session_line("KESTRUM_UNKNOWN_FRAME_DROPPED", session)
        .field("message_type", message_type)
        .emit();
  }
  return SessionStep::Continue;
}

} // namespace

HandlerRun route_logged_in_frame(OpenNapSession& session, FrameContext& context) {
  // Not a coroutine: each step that claims the frame ends it in the call or hands back its
  // own coroutine, which the driver awaits at once, so routing adds no frame of its own
  // to every message.
  const Frame& frame = context.frame;
  const std::uint16_t type = frame.message_type;
  const std::size_t max_payload = static_cast<std::size_t>(session.max_payload());

  // Answered by the driver itself.
  if (DriverReply echo = protocol::echo_type4_frame(frame, max_payload)) {
    return write_driver_reply(session, std::move(echo));
  }
  if (DriverReply answer = protocol::answer_fixed_answer_query(frame, max_payload)) {
    return write_driver_reply(session, std::move(answer));
  }

  if (type == wire(MessageType::MotdLine)) {
    return route_motd_request(session);
  }
  // A direct-browse error from a client is consumed; so is the pong to the server's own
  // keepalive ping, which also sets the entry's pong mark in the registry.
  if (type == wire(MessageType::DirectBrowseError)) {
    return HandlerRun(SessionStep::Continue);
  }
  // Only a 752 can be that pong: the other frames pass without being read for it.
  if (type == wire(MessageType::UserPong)) {
    const std::function<void()> mark_entry_pong = [&guard = session.closing.registry_handle] {
      if (guard && guard->armed()) {
        guard->registry().mark_answered_ping(guard->handle());
      }
    };
    if (handle_server_pong(session.output, frame, mark_entry_pong)) {
      return HandlerRun(SessionStep::Continue);
    }
  }

  if (context.passed_on || is_share_family_type(type)) {
    return route_share_command(session, frame, context.note);
  }
  if (std::optional<HandlerRun> chained = claim_session_message(session, frame, context.note)) {
    return std::move(*chained);
  }

  // After the table (kTakenAfterTheTable): the password check, a nickname check (which a
  // logged-in session has no use for) and a second login.
  switch (type) {
  case wire(MessageType::PasswordCheck):
    return route_password_check(session);
  case wire(MessageType::NicknameCheck):
    return HandlerRun(SessionStep::Continue);
  case wire(MessageType::Login):
    return hand_off_repeated_login(session);
  default:
    break;
  }
  return HandlerRun(drop_unknown(session, type));
}

namespace {

// The messages waiting in the outbox, for a run of plain frames behind the one taken.
OutboxRunSource take_from_outbox(OpenNapSession& session) {
  return [&session](std::span<OutboxMessage> into, OutboxRunTake& run) {
    return session.outbox.try_recv_run(into, run);
  };
}

} // namespace

boost::asio::awaitable<SessionStep> flush_outbox(OpenNapSession& session) {
  // The outbox cannot be closed here: the record itself holds one of its senders.
  co_return co_await write_waiting_messages(session.output);
}

LoggedInLook look_logged_in(OpenNapSession& session) {
  SessionWake& wake = *session.wake;
  LoggedInLook look;
  // 1 and 2: the shutdown watch (a change that leaves it false only wakes the wait),
  // then the close signal.
  if (wake.shutdown_subscription && wake.shutdown_subscription->poll() == WatchPoll::Gone) {
    look.code = close_code(SessionError::Kind::Shutdown);
    return look;
  }
  if (const SessionStep stop = check_stop_sources(session); stop != SessionStep::Continue) {
    look.code = stop;
    return look;
  }
  // 3: a message waiting in the outgoing queue.
  if (std::optional<OutboxMessage> message = session.outbox.try_recv()) {
    look.work = write_outbox_run(session.output, std::move(*message), take_from_outbox(session));
    return look;
  }
  // 4: the front of the pending-reply queue, once its answer is there (entries are
  // answered strictly in order, whatever order their answers come in).
  if (!session.pending_replies.empty() && share_reply_ready(session.pending_replies.front())) {
    look.work = answer_share_reply(session, session.pending_replies.take_front());
    return look;
  }
  // 5: the front of the pending-work queue (share-done requests), likewise.
  if (!session.pending_work.empty() && share_work_ready(session.pending_work.front())) {
    PendingShareWork work = session.pending_work.take_front();
    look.work = answer_share_done(session, std::move(*work.result));
    return look;
  }
  // 6: the frames of an answer still coming (a search that other servers answer too):
  // the ready ones of one lane's front, as one block.
  if (!session.answers.empty()) {
    if (std::optional<std::string> block = session.answers.take_ready(kAnswerBlockBytes)) {
      look.work = forward_answer_block(session, std::move(*block));
      return look;
    }
  }
  // 7: the holder-proof timer (a challenge to start or one that timed out); it arms
  // the session's timer for its next instant when there is nothing to do now.
  if (HolderProofTick tick = poll_holder_proof_timer(session); tick.kind != HolderProofTick::Kind::Idle) {
    look.work = serve_holder_proof_tick(session, tick);
    return look;
  }
  // 8: the socket.
  look.code = session.io.read_now(wake);
  return look;
}

} // namespace kestrum
