#include "session/open_nap_session_driver.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <utility>
#include <variant>

#include "core/asio_ip_address.hpp"
#include "core/diagnostic_line.hpp"
#include "core/unix_time.hpp"
#include "extension/xkp_container_unpack.hpp"
#include "login/flow/login_admission.hpp"
#include "protocol/session/login.hpp"
#include "protocol/frames/message_type.hpp"
#include "protocol/session/password_check.hpp"
#include "protocol/frames/session_text.hpp"
#include "runtime/login_attempt.hpp"
#include "session/login_turns.hpp"
#include "session/session_backup.hpp"
#include "session/session_routing.hpp"
#include "session/session_waits.hpp"
#include "session/share_frame_transcode.hpp"
#include "session/share_holder_proof.hpp"
#include "session/xkp_frame_handler.hpp"
#include "session/xkp_takeover.hpp"
#include "settings/open_nap_settings_control.hpp"
#include "shares/runtime/share_session.hpp"
#include "texts/message_builders.hpp"
#include "texts/protocol_text.hpp"

namespace kestrum {
namespace {

using protocol::MessageType;

using Clock = std::chrono::steady_clock;
using K = SessionError::Kind;

// The longest an accepted session holds its frames back for its login's announcement
// (LoginAnnounced). The lifecycle relay answers within moments; a relay held up far longer
// (a stuck link step) must not leave the user without an answer, and past this the
// frames go as they would have gone without the wait.
constexpr auto kLinkAnnouncementWaitMost = std::chrono::seconds(10);

class Driver {
public:
  Driver(OpenNapSession& session, Clock::time_point deadline)
      : session_(session), deadline_(deadline), login_turn_(std::move(session.login_turn)) {}

  boost::asio::awaitable<SessionError> run();

private:
  // What the loop does next: go on, or end with a reason.
  using Next = std::optional<SessionError>;

  boost::asio::awaitable<Next> wait_login_phase();
  // Whether the next frame is a login that must first take one of the loop's login
  // turns (session/login_turns.hpp), taking it when one is free.
  [[nodiscard]] bool login_turn_due();
  boost::asio::awaitable<Next> wait_login_turn();
  boost::asio::awaitable<Next> wait_submitted();
  boost::asio::awaitable<Next> frame_step();
  // Whether frame_step has anything to do: a frame of the login phase, a frame to
  // route, or what waits for the client in the local queue or the outbox. When it has
  // not (a wait that only wrote the outbox), starting it would make its coroutine frame
  // only to find that out.
  [[nodiscard]] bool frame_step_due() const;
  boost::asio::awaitable<Next> unpack(const protocol::Frame& container);
  boost::asio::awaitable<Next> await_link_announcement(OneShotReceiver<LoginAnnounced>& announcement);
  // Whether route_common takes a frame of this type (it is given no other): the others
  // skip its coroutine, which every frame of a burst would otherwise start.
  [[nodiscard]] bool takes_common_route(std::uint16_t type) const;
  boost::asio::awaitable<Next> route_common(FrameContext& frame, bool& handled);
  boost::asio::awaitable<Next> route_login_phase(const protocol::Frame& frame);
  boost::asio::awaitable<Next> check_event(const protocol::Frame& frame, SessionEventKind kind,
                                           CheckEventContent content);
  boost::asio::awaitable<Next> login(const protocol::Frame& frame);
  boost::asio::awaitable<Next> tell_unusable_nick(const protocol::Frame& frame,
                                                  const protocol::LoginDecodeError& error);
  boost::asio::awaitable<Next> tell_invalid_client();
  boost::asio::awaitable<Next> login_outcome(std::optional<LoginOutcome> outcome);
  boost::asio::awaitable<Next> accept(AcceptedLoginOutcome accepted);
  boost::asio::awaitable<Next> write(std::string_view block);

  static Next end(SessionError reason) { return reason; }
  static Next end_code(SessionStep code) { return session_error_of(code); }
  // What ends a wait of the login phase before its own sources count: a shutdown (the
  // watch true, or gone) wins over the login deadline.
  [[nodiscard]] Next login_wait_stop() {
    auto& subscription = session_.wake->shutdown_subscription;
    const bool gone = subscription && subscription->poll() == WatchPoll::Gone;
    if (gone || session_.output.shutdown_cache.is_set(session_.shutdown)) {
      return end(SessionError::of(K::Shutdown));
    }
    if (Clock::now() >= deadline_) {
      return end(SessionError::of(K::LoginTimeout));
    }
    return std::nullopt;
  }

  ServingOptions login_phase_options() const {
    ServingOptions options;
    options.serve_close_signal = false;
    options.deadline = deadline_;
    options.deadline_code = close_code(K::EventQueueFull);
    return options;
  }

  OpenNapSession& session_;
  Clock::time_point deadline_;
  // Held from the login's submission until its outcome comes, or the session ends; the
  // ticket holds the session's place while it waits for one.
  LoginTurn login_turn_;
  LoginTurnTicket login_line_;
};

boost::asio::awaitable<SessionError> Driver::run() {
  for (;;) {
    // 1. What waits for the client goes first.
    if (!session_.output.write_queue.empty()) {
      const SessionStep drained = co_await drain_local_outbox(session_.output);
      if (drained != SessionStep::Continue) {
        co_return co_await end_open_nap_session(session_, session_error_of(drained));
      }
    }
    Next next;
    if (session_.phase() == SessionPhase::Closed) {
      next = end(SessionError::of(K::Io));
    } else if (session_.replay_bytes) {
      // 2. The first frame's bytes as intake read them: the session's first read, not
      // counted as received traffic (intake counted them).
      std::string replay = std::move(*session_.replay_bytes);
      session_.replay_bytes.reset();
      // Reads are bounded by the read size, which the replayed bytes may stretch.
      session_.io.read_limit = std::max(session_.io.read_limit, replay.size());
      // The decoder keeps the bytes as they are: a login's block is no larger than its
      // frame, and this frame, which lives as long as the session, keeps none of them.
      if (!replay.empty() && !session_.io.decoder.feed_owned(std::move(replay))) {
        next = end(SessionError::rejected(ProtocolRejection::Framing));
      }
    } else if (session_.phase() == SessionPhase::LoggedIn &&
               session_.io.peek_frame_type().has_value()) {
      // 3. A whole frame is waiting: no input needed.
    } else if (session_.phase() != SessionPhase::Submitted && session_.io.pending_size() > 0) {
      const std::size_t room = std::min(session_.io.decoder_room(), session_.io.read_limit);
      const std::size_t count = std::min(session_.io.pending_size(), room);
      if (count == 0) {
        next = end(SessionError::rejected(ProtocolRejection::Framing));
      } else {
        const auto fed = session_.io.decoder.feed(session_.io.pending_view().substr(0, count));
        session_.io.consume_pending(count);
        if (!fed) {
          next = end(SessionError::rejected(ProtocolRejection::Framing));
        }
      }
    } else if (session_.phase() != SessionPhase::Submitted && session_.io.decoder_room() == 0) {
      next = end(SessionError::rejected(ProtocolRejection::Framing));
    } else {
      switch (session_.phase()) {
      case SessionPhase::Login:
        next = co_await wait_login_phase();
        break;
      case SessionPhase::Submitted:
        next = co_await wait_submitted();
        break;
      case SessionPhase::LoggedIn: {
        // The logged-in wait, in this frame: a coroutine of its own would be made for
        // every wait.
        SessionStep waited = SessionStep::Pending;
        for (;;) {
          LoggedInLook look = look_logged_in(session_);
          if (look.work) {
            waited = co_await std::move(*look.work);
            break;
          }
          if (look.code != SessionStep::Pending) {
            waited = look.code;
            break;
          }
          // Idle: nothing buffered is kept in memory while the session waits.
          session_.io.release_idle_storage();
          co_await session_.wake->bell()->wait_in_place();
        }
        if (is_close_code(waited)) {
          next = end_code(waited);
        }
        break;
      }
      case SessionPhase::Closed:
        next = end(SessionError::of(K::Io));
        break;
      }
    }
    if (!next && login_turn_due()) {
      next = co_await wait_login_turn();
    }
    if (!next && frame_step_due()) {
      next = co_await frame_step();
    }
    if (next && session_.output.set_apart > 0) {
      // What waited before the last frame was due before it: the end does not drop it.
      const SessionStep written = co_await write_set_apart(session_.output);
      if (written != SessionStep::Continue) {
        next = end_code(written);
      }
    }
    if (next) {
      login_turn_.give_back();
      login_line_.leave();
      co_return co_await end_open_nap_session(session_, *next);
    }
  }
}

// Phase 0: the shutdown watch (a change that leaves it false goes back to the loop),
// the login deadline, then the socket.
boost::asio::awaitable<Driver::Next> Driver::wait_login_phase() {
  SessionWake& wake = *session_.wake;
  for (;;) {
    if (Next stop = login_wait_stop()) {
      co_return stop;
    }
    const SessionStep read = session_.io.read_now(wake);
    if (is_close_code(read)) {
      co_return end_code(read);
    }
    if (read == SessionStep::Continue) {
      co_return std::nullopt;
    }
    wake.arm_deadline(deadline_);
    co_await wake.bell()->wait_in_place();
  }
}

bool Driver::login_turn_due() {
  if (session_.phase() != SessionPhase::Login || login_turn_ ||
      session_.io.peek_frame_type() != wire(MessageType::Login)) {
    return false;
  }
  login_turn_ = login_line_.take(this_thread_login_turns(), *session_.wake->bell());
  return !login_turn_;
}

// In line for a login turn: the shutdown watch and the login deadline end the wait, as
// they end the login phase's; the socket is not read (the login frame is whole).
boost::asio::awaitable<Driver::Next> Driver::wait_login_turn() {
  SessionWake& wake = *session_.wake;
  for (;;) {
    if (Next stop = login_wait_stop()) {
      co_return stop;
    }
    login_turn_ = login_line_.take(this_thread_login_turns(), *wake.bell());
    if (login_turn_) {
      co_return std::nullopt;
    }
    wake.arm_deadline(deadline_);
    co_await wake.bell()->wait_in_place();
  }
}

// Phase 1: the shutdown watch, the login deadline, then the login outcome; the socket
// is not read. An answer that comes with or after the deadline is never read.
boost::asio::awaitable<Driver::Next> Driver::wait_submitted() {
  SessionWake& wake = *session_.wake;
  for (;;) {
    if (Next stop = login_wait_stop()) {
      co_return stop;
    }
    std::optional<LoginOutcome> outcome;
    if (session_.login_outcome.try_recv(outcome) != LoginOutcomeReceiver::Look::Pending) {
      login_turn_.give_back();
      co_return co_await login_outcome(std::move(outcome));
    }
    wake.arm_deadline(deadline_);
    co_await wake.bell()->wait_in_place();
  }
}

boost::asio::awaitable<Driver::Next> Driver::write(std::string_view block) {
  if (block.empty()) {
    co_return std::nullopt;
  }
  const SessionStep written = co_await write_session_frames(session_.output, block);
  if (written != SessionStep::Continue) {
    co_return end_code(written);
  }
  co_return std::nullopt;
}

bool Driver::frame_step_due() const {
  if (session_.phase() != SessionPhase::LoggedIn) {
    return true;
  }
  const SessionOutput& output = session_.output;
  const protocol::FrameDecoder& decoder = session_.io.decoder;
  // What frame_step looks at before it returns for want of a frame: the flush and the
  // set-apart of what waits, the frames held or unpacked, and the decoder (a failed one,
  // or any byte it holds, may give a frame or an error).
  return output.write_queue.size() > output.set_apart || session_.outbox.may_hold_messages() ||
         session_.pending_raw_frame.has_value() || session_.held_frame.has_value() ||
         !session_.unpacked_frames.empty() || decoder.failed() || decoder.buffered() > 0;
}

boost::asio::awaitable<Driver::Next> Driver::frame_step() {
  for (;;) {
    if (session_.phase() == SessionPhase::LoggedIn) {
      // Between two frames of a burst nothing usually waits, and what does (a sender's
      // echo of its last line) is set apart, to go out with what the burst writes later:
      // no writer is started then.
      SessionOutput& output = session_.output;
      if (output.write_queue.size() > output.set_apart) {
        const SessionStep flushed = co_await flush_outbox(session_);
        if (flushed != SessionStep::Continue) {
          co_return end_code(flushed);
        }
      } else if (session_.outbox.may_hold_messages()) {
        if (const SessionStep stop = writer_stop(output); stop != SessionStep::Continue) {
          co_return end_code(stop);
        }
        if (std::optional<OutboxMessage> handed_back = set_apart_waiting(output)) {
          const SessionStep flushed = co_await write_waiting_after(output, std::move(*handed_back));
          if (flushed != SessionStep::Continue) {
            co_return end_code(flushed);
          }
        }
      }
    } else if (!session_.output.write_queue.empty()) {
      const SessionStep drained = co_await drain_local_outbox(session_.output);
      if (drained != SessionStep::Continue) {
        co_return end_code(drained);
      }
    }
    FrameContext context;
    if (session_.pending_raw_frame && session_.phase() == SessionPhase::LoggedIn) {
      // A frame typed into channel text goes first, as if the client had sent it next,
      // noted with the channel it came from. It is not client traffic: no marks.
      context.frame = std::move(session_.pending_raw_frame->frame);
      context.note = std::move(session_.pending_raw_frame->channel);
      session_.pending_raw_frame.reset();
    } else if (session_.held_frame) {
      context.frame = std::move(*session_.held_frame);
      session_.held_frame.reset();
    } else if (session_.phase() == SessionPhase::Submitted ||
               session_.phase() == SessionPhase::Closed) {
      co_return std::nullopt;
    } else if (!session_.unpacked_frames.empty()) {
      context.frame = std::move(session_.unpacked_frames.front());
      session_.unpacked_frames.pop_front();
      session_.output.traffic.last_received_type = context.frame.message_type;
      session_.output.traffic.last_received_at = Clock::now();
    } else {
      auto decoded = session_.io.decoder.decode();
      if (!decoded) {
        co_return end(SessionError::rejected(ProtocolRejection::Framing));
      }
      if (!*decoded) {
        co_return std::nullopt;
      }
      context.frame = std::move(**decoded);
      context.negotiation_permitted = session_.xkp.hello_permitted;
      session_.xkp.hello_permitted = false;
      session_.output.traffic.last_received_type = context.frame.message_type;
      session_.output.traffic.last_received_at = Clock::now();
      if (context.frame.message_type == wire(MessageType::XkpContainer) &&
          session_.phase() == SessionPhase::LoggedIn && session_.xkp.accepts(XkpAccept::Compression)) {
        if (Next failed = co_await unpack(context.frame)) {
          co_return failed;
        }
        continue;
      }
    }
    bool handled = false;
    if (takes_common_route(context.frame.message_type)) {
      if (Next stop = co_await route_common(context, handled)) {
        co_return stop;
      }
      if (handled) {
        continue;
      }
    }
    if (session_.phase() == SessionPhase::LoggedIn) {
      HandlerRun routed = route_logged_in_frame(session_, context);
      SessionStep outcome = SessionStep::Continue;
      if (const SessionStep* ended = std::get_if<SessionStep>(&routed)) {
        outcome = *ended;
      } else {
        outcome = co_await std::move(std::get<boost::asio::awaitable<SessionStep>>(routed));
      }
      if (outcome != SessionStep::Continue) {
        co_return end_code(outcome);
      }
      continue;
    }
    if (Next stop = co_await route_login_phase(context.frame)) {
      co_return stop;
    }
  }
}

// Before the session counts as logged in and routes its first frame: whatever it sends
// over a link must reach the linked servers behind the announcement of the user, which
// they need to accept it. Waiting here, once, keeps the frame path free of any look at
// it. The wait serves the session but does not read its socket, so a client that closes
// right after its last frame still has every frame handled.
boost::asio::awaitable<Driver::Next>
Driver::await_link_announcement(OneShotReceiver<LoginAnnounced>& announcement) {
  ServingOptions options;
  options.serve_socket = false;
  options.deadline = *session_.logged_in_at + kLinkAnnouncementWaitMost;
  options.deadline_code = SessionStep::Continue;
  const SessionStep waited = co_await await_signal_while_serving(session_, announcement, options);
  session_.wake->disarm_deadline(); // the logged-in session arms its own
  if (waited != SessionStep::Continue) {
    co_return end_code(waited);
  }
  co_return std::nullopt;
}

boost::asio::awaitable<Driver::Next> Driver::unpack(const protocol::Frame& container) {
  const std::size_t limit = static_cast<std::size_t>(session_.output.payload_limit);
  auto inner = co_await unpack_container_async(session_.services.pool.get(), container.payload, limit);
  if (!inner) {
    session_line("KESTRUM_XKP_CHUNK_REJECTED", session_)
        .field("reason", error_text(inner.error()))
        .field("payload_len", container.payload.size())
        .emit();
    co_return end(SessionError::rejected(ProtocolRejection::Framing));
  }
  for (protocol::Frame& frame : *inner) {
    session_.unpacked_frames.push_back(std::move(frame));
  }
  co_return std::nullopt;
}

bool Driver::takes_common_route(std::uint16_t type) const {
  return is_xkp_type(type) || type == wire(MessageType::ResumeRequest) ||
         std::ranges::find(protocol::kIgnoredTypes, type) != protocol::kIgnoredTypes.end() ||
         (session_.phase() == SessionPhase::Login && is_share_family_type(type));
}

// The steps every phase shares: extension types, 215, the ignored types, and the share
// family before login. `handled` tells whether one of them took the frame.
boost::asio::awaitable<Driver::Next> Driver::route_common(FrameContext& context, bool& handled) {
  const protocol::Frame& frame = context.frame;
  const std::uint16_t type = frame.message_type;
  handled = true;
  if (is_xkp_type(type)) {
    XkpFrameStep step = handle_xkp_frame(session_, frame, context.negotiation_permitted);
    if (std::holds_alternative<XkpFramePassOn>(step)) {
      // A find of a session that negotiated 9274 goes on to the share path.
      context.passed_on = true;
      handled = false;
      co_return std::nullopt;
    }
    if (auto* ended = std::get_if<XkpFrameEnd>(&step)) {
      co_return end(ended->reason);
    }
    if (auto* takeover = std::get_if<XkpFrameTakeover>(&step)) {
      const SessionStep answered = co_await answer_xkp_takeover(session_, takeover->payload);
      if (answered != SessionStep::Continue) {
        co_return end_code(answered);
      }
      co_return std::nullopt;
    }
    if (auto* proof = std::get_if<XkpFrameProof>(&step)) {
      const HolderProofReport report = co_await prove_share_holder(session_, proof->outcome);
      if (report.step != SessionStep::Continue) {
        co_return end_code(report.step);
      }
      co_return std::nullopt;
    }
    if (auto* backup = std::get_if<XkpFrameBackup>(&step)) {
      protocol::Frame request = std::move(backup->frame);
      const SessionStep answered = co_await serve_backup_message(session_, std::move(request));
      if (answered != SessionStep::Continue) {
        co_return end_code(answered);
      }
      co_return std::nullopt;
    }
    if (auto* query = std::get_if<XkpFrameSettingsQuery>(&step)) {
      std::optional<std::vector<std::string>> keys = std::move(query->keys);
      const BackupTotalsRead totals = co_await read_backup_totals(session_, keys);
      if (totals.failed) {
        // Without its totals the query answers an empty list.
        auto encoded =
            protocol::encode_frame(wire(MessageType::XkpSettingsEnd), "0", session_.max_payload());
        if (!encoded) {
          co_return end(SessionError::rejected(ProtocolRejection::Framing));
        }
        co_return co_await write(std::string(encoded->view()));
      }
      SessionEvent event = xkp_settings_event(session_, std::move(keys), totals.totals);
      const SessionStep answered = co_await exchange_session_event(session_, std::move(event));
      if (answered != SessionStep::Continue) {
        co_return end_code(answered);
      }
      co_return std::nullopt;
    }
    if (auto* negotiated = std::get_if<XkpFrameNegotiated>(&step)) {
      // The switches change only once the client has the answer that names them.
      if (Next stop = co_await write(negotiated->reply)) {
        co_return stop;
      }
      apply_xkp_negotiation(session_, negotiated->result);
    }
    co_return std::nullopt;
  }
  if (std::optional<protocol::SharedBytes> reply = protocol::answer_resume_request(frame)) {
    co_return co_await write(reply->view());
  }
  // What is left of the types takes_common_route names is dropped: the ignored types and
  // share frames before the login.
  co_return std::nullopt;
}

boost::asio::awaitable<Driver::Next> Driver::route_login_phase(const protocol::Frame& frame) {
  switch (frame.message_type) {
  case wire(MessageType::NicknameCheck): {
    CheckEventContent content{protocol::decode_session_text_lossy(session_.utf8, frame.payload.view()),
                              std::string(frame.payload.view())};
    co_return co_await check_event(frame, SessionEventKind::NicknameCheck, std::move(content));
  }
  case wire(MessageType::PasswordCheck): {
    auto decoded = protocol::decode_password_check(frame);
    if (!decoded.is_parsed()) {
      co_return std::nullopt; // fewer than two words: consumed without reply
    }
    CheckEventContent content{std::move(decoded.value().nick),
                              std::move(decoded.value().password)};
    co_return co_await check_event(frame, SessionEventKind::PasswordCheck, std::move(content));
  }
  case wire(MessageType::Login):
    co_return co_await login(frame);
  default:
    co_return end(SessionError::wrong_message_type(frame.message_type));
  }
}

boost::asio::awaitable<Driver::Next> Driver::check_event(const protocol::Frame& /*frame*/,
                                                         SessionEventKind kind,
                                                         CheckEventContent content) {
  SessionEvent event(kind, SessionEvent::Content(std::move(content)));
  const ServingOptions options = login_phase_options();
  auto reply = co_await exchange_login_phase_event(session_, std::move(event), options);
  if (!reply) {
    co_return end_code(reply.error());
  }
  if (reply->form == LoginPhaseReply::Form::FramesThenRefuse) {
    co_return end(SessionError::registered_login_rejected(RegisteredLoginRejection::WrongPassword));
  }
  co_return std::nullopt;
}

boost::asio::awaitable<Driver::Next>
Driver::tell_unusable_nick(const protocol::Frame& frame, const protocol::LoginDecodeError& error) {
  // A double quote inside the nickname breaks the login's grammar, but the client still
  // learns that its name is what was refused, as for any name the user-name rule
  // refuses. The other malformed logins name no field worth telling.
  using Error = protocol::LoginDecodeError;
  if (error != Error{Error::Kind::BadQuoting, 1} || !session_.services.settings_control) {
    co_return std::nullopt;
  }
  std::string_view nick = frame.payload.view();
  nick.remove_prefix(std::min(nick.find_first_not_of(' '), nick.size()));
  nick = nick.substr(0, nick.find(' '));
  const ProtocolLanguage language =
      protocol_language(session_.services.settings_control->current().protocol_locale);
  const std::optional<std::string> refusal = unusable_login_name_frame(
      nick, session_.utf8, language, static_cast<std::size_t>(session_.max_payload()));
  if (!refusal) {
    co_return std::nullopt;
  }
  co_return co_await write(*refusal);
}

boost::asio::awaitable<Driver::Next> Driver::tell_invalid_client() {
  // A client text that cannot be read, or that holds a control character, keeps the
  // login out before it is recorded; the client still learns that its software text is
  // the reason, as it does for a text the admission refuses.
  if (!session_.services.settings_control) {
    co_return std::nullopt;
  }
  const ProtocolLanguage language =
      protocol_language(session_.services.settings_control->current().protocol_locale);
  const std::optional<std::string> refusal = invalid_client_login_frame(
      session_.utf8, language, static_cast<std::size_t>(session_.max_payload()));
  if (!refusal) {
    co_return std::nullopt;
  }
  co_return co_await write(*refusal);
}

boost::asio::awaitable<Driver::Next> Driver::login(const protocol::Frame& frame) {
  // A login that waited for its turn past the deadline, or into a shutdown, is not
  // submitted.
  if (Next stop = login_wait_stop()) {
    co_return stop;
  }
  auto request = std::make_unique<LoginRequest>();
  request->frame = frame; // shares the payload the decoded fields view
  auto decoded = protocol::decode_login(request->frame);
  if (!decoded.is_parsed()) {
    if (Next failed = co_await tell_unusable_nick(request->frame, decoded.failure())) {
      co_return failed;
    }
    co_return end(SessionError::rejected(ProtocolRejection::MalformedLogin));
  }
  request->message = decoded.value();
  std::optional<std::string> client_text = login_client_text(session_.utf8, request->message.client_info);
  if (!client_text || has_login_control_character(*client_text)) {
    if (Next failed = co_await tell_invalid_client()) {
      co_return failed;
    }
    co_return end(SessionError::registered_login_rejected(RegisteredLoginRejection::InvalidLogin));
  }
  if (!session_.services.settings_control) {
    co_return end(SessionError::registered_login_rejected(RegisteredLoginRejection::Infrastructure));
  }
  request->settings = session_.services.settings_control->current();
  std::optional<LoginAttemptRecord> attempt =
      build_login_attempt(session_.peer_address, std::move(*client_text), request->settings.server_fqdn);
  if (!attempt) {
    co_return end(SessionError::registered_login_rejected(RegisteredLoginRejection::InvalidLogin));
  }
  request->attempt = std::move(*attempt);
  session_.set_phase(SessionPhase::Submitted);

  request->peer_address = session_.peer_address;
  request->local_address = session_.local_address;
  request->session_id = session_.session_id;
  request->outbox_sender = session_.outbox_sender;
  request->close_signal_sender = session_.output.close_signal_sender;
  request->login_outcome_sender = session_.login_outcome_sender;
  request->xkp_fingerprint_cell = session_.xkp_fingerprint_cell;
  request->xkp_punch_table = session_.xkp_punch_table;
  request->xkp_login_flag = session_.xkp.login_flag;
  request->xkp_hash_on = session_.xkp.hash_on != 0;
  request->xkp_capability_mask = session_.xkp.capability_mask;
  request->xkp_9274_on = session_.xkp.accepts(XkpAccept::HashRequests);
  request->xkp_9320_on = session_.xkp.accepts(XkpAccept::PrivateMessageCopy);
  request->transport = session_.io.stream->kind();
  request->utf8 = session_.utf8;
  request->login_deadline = deadline_;

  SessionEvent event(SessionEventKind::Login, SessionEvent::Content(std::move(request)));
  event.peer = session_.peer_address;
  event.utf8 = session_.utf8;
  const ServingOptions options = login_phase_options();
  const SessionStep sent = co_await send_session_event(session_, std::move(event), options);
  if (sent != SessionStep::Continue) {
    co_return end_code(sent);
  }
  // The session's own sender goes, so that a runtime that drops the login without an
  // answer closes the queue.
  session_.login_outcome_sender = LoginOutcomeSender();
  co_return std::nullopt;
}

boost::asio::awaitable<Driver::Next> Driver::login_outcome(std::optional<LoginOutcome> outcome) {
  if (!outcome) {
    co_return end(SessionError::of(K::AuthenticationChannelClosed));
  }
  if (auto* refused = std::get_if<RefusedLoginOutcome>(&*outcome)) {
    const SessionError reason = SessionError::registered_login_rejected(refused->reason);
    if (Next failed = co_await write(refused->reply)) {
      co_return failed;
    }
    co_return end(reason);
  }
  co_return co_await accept(std::move(std::get<AcceptedLoginOutcome>(*outcome)));
}

boost::asio::awaitable<Driver::Next> Driver::accept(AcceptedLoginOutcome accepted) {
  {
    // The login is answered and nothing else comes through its queue: the queue goes
    // now instead of staying with the session for its whole life.
    const LoginOutcomeReceiver answered = std::move(session_.login_outcome);
  }
  session_.logged_in_at = Clock::now();
  session_.wake->disarm_deadline(); // the login deadline is over
  const AcceptedLoginMark mark{accepted.guard.armed(), accepted.guard.handle()};
  session_.accept_login(mark);
  if (mark.armed) {
    // The catalogue keys a session's shares by its registry handle, which only an armed
    // login holds.
    session_.share_session_key = mark.handle;
  }
  session_.share_session = std::move(accepted.share_session);
  if (session_.share_session && session_.share_session->shares() != nullptr) {
    // The close sequence ends the session's share (the logout).
    session_.closing.share_close = [share = session_.share_session] {
      return withdraw_login_share(share);
    };
  }
  session_.set_identity(std::move(accepted.identity));
  if (session_.services.operation_events && session_.identity) {
    session_.closing.record_logout = [recorder = session_.services.operation_events,
                                      name = session_.identity->name,
                                      client = session_.identity->client,
                                      address = ip_address_of(session_.peer_address.address())](
                                         LogoutReason word) {
      record_operation_event(recorder, LogoutCompleted{name, client, address, std::nullopt,
                                                       word});
    };
  }
  session_.closing.registry_handle.reset();
  session_.closing.registry_handle.emplace(std::move(accepted.guard));
  session_.closing.share_activity = std::move(accepted.share_activity);

  if (Next failed = co_await write(accepted.greeting)) {
    co_return failed;
  }
  session_.output.compress_on = session_.xkp.accepts(XkpAccept::Compression);

  if (session_.services.settings_control) {
    const LoginNotices notices = session_.services.settings_control->login_notices();
    const std::size_t max_payload = session_.max_payload();
    auto notice =
        build_configured_notice_frame(notices.notice_enabled, notices.sender, notices.notice_body,
                                      !accepted.login_notice_wanted, session_.utf8, max_payload);
    if (!notice) {
      session_line("KESTRUM_LOGIN_NOTICE_DEGRADED", session_)
          .field("error_id", "optional-frame-skipped")
          .field("error", error_text(notice.error()))
          .emit();
    } else if (*notice) {
      if (Next failed = co_await write((**notice).view())) {
        co_return failed;
      }
    }
    if (notices.consent_enabled) {
      bool show = true;
      if (session_.services.consent_state && session_.identity) {
        const std::uint64_t now = unix_now().value_or(0);
        const auto clamped = static_cast<std::int64_t>(
            std::min<std::uint64_t>(now, std::numeric_limits<std::int64_t>::max()));
        const auto state = session_.services.consent_state(session_.identity->name, clamped);
        if (!state) {
          session_line("KESTRUM_CONSENT_NOTICE_DEGRADED", session_)
              .field("error_id", "state-unreadable")
              .emit();
        } else {
          show = (*state % 2) == 1;
        }
      }
      if (show) {
        std::string body = notices.consent_body;
        for (std::size_t at = body.find("{phrase}"); at != std::string::npos;
             at = body.find("{phrase}", at + notices.accept_phrase.size())) {
          body.replace(at, 8, notices.accept_phrase);
        }
        auto consent =
            build_consent_notice_frame(true, notices.sender, body, session_.utf8, max_payload);
        if (!consent) {
          session_line("KESTRUM_CONSENT_NOTICE_DEGRADED", session_)
              .field("error_id", "optional-frame-skipped")
              .field("error", error_text(consent.error()))
              .emit();
        } else if (*consent) {
          if (Next failed = co_await write((**consent).view())) {
            co_return failed;
          }
        }
      }
    }
  }
  if (const SessionStep token = co_await send_xkp_takeover_token(session_);
      token != SessionStep::Continue) {
    co_return end_code(token);
  }
  // None while no link or guild peer was ever there; otherwise often answered by now.
  std::optional<LoginAnnounced> announced;
  if (accepted.link_announcement &&
      accepted.link_announcement->try_take(announced) == OneShotState::Pending) {
    if (Next stop = co_await await_link_announcement(*accepted.link_announcement)) {
      co_return stop;
    }
  }
  session_.set_phase(SessionPhase::LoggedIn);
  co_return std::nullopt;
}

} // namespace

boost::asio::awaitable<SessionError> run_open_nap_session(OpenNapSession& session) {
  if (session.shutdown && session.shutdown->get()) {
    co_return co_await end_open_nap_session(session, SessionError::of(K::Shutdown));
  }
  Driver driver(session, login_deadline_from(session.login_deadline, session.login_timeout));
  co_return co_await driver.run();
}

} // namespace kestrum
