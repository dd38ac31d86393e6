/*
 * Sets up the state of one client connection and carries it to its end. make_open_nap_session
 * checks the frame limits, creates the channels, builds the session from the SessionStart it uses
 * up, and ties the channels to one wake bell. The output and closing parts hold their own copies
 * of the name and peer address, which set_identity and the constructor keep in step with the
 * session. end_open_nap_session closes the session and remembers the reason. Small helpers work
 * out deadlines, log lines and error values.
 */
#include "session/open_nap_session.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "encoding/unicode_case.hpp"
#include "persistence/sqlite/random_uuid.hpp"
#include "protocol/frames/message_type.hpp"
#include "protocol/shares/share.hpp"
#include "vwb/service/vwb_backup_service.hpp"

namespace kestrum {

using protocol::MessageType;
using protocol::wire;
namespace {

using Clock = std::chrono::steady_clock;

std::string ip_text(const boost::asio::ip::tcp::endpoint& endpoint) {
  return endpoint.address().to_string();
}

SessionId fresh_session_id() {
  SessionId id;
  // The random source failing is as fatal as an allocation failure would be.
  std::optional<std::string> bytes = random_uuid_v4();
  // The size test guards the copy below, which writes as many bytes as the source holds and would
  // run past id.bytes if there were more.
  if (!bytes || bytes->size() != id.bytes.size()) {
    throw std::runtime_error("system random source unavailable");
  }
  std::copy(bytes->begin(), bytes->end(), id.bytes.begin());
  return id;
}

} // namespace

// The value is capped because turning milliseconds into nanoseconds multiplies by a million. With
// a 64-bit count the cap is 9,223,372,036,854 ms, the largest value that still fits. A missing
// handle gives a timeout of 0.
std::chrono::nanoseconds login_timeout_of(const OpenNapListenerContext& context) {
  const std::uint64_t millis = context.login_timeout_ms ? context.login_timeout_ms->load() : 0;
  constexpr std::uint64_t kMaxMillis =
      static_cast<std::uint64_t>(std::numeric_limits<std::chrono::nanoseconds::rep>::max() / 1'000'000);
  return std::chrono::milliseconds(std::min(millis, kMaxMillis));
}

Clock::time_point login_deadline_from(std::optional<Clock::time_point> deadline,
                                      std::chrono::nanoseconds timeout) {
  // A deadline that cannot be represented falls back to this far ahead.
  constexpr auto kFarDeadline = std::chrono::seconds(946'080'000);
  // A deadline fixed earlier wins and the timeout is then ignored, so time already spent before
  // this call still counts.
  if (deadline) {
    return *deadline;
  }
  const Clock::time_point now = Clock::now();
  const auto ticks = std::chrono::duration_cast<Clock::duration>(timeout);
  // The room left on the clock is computed by subtraction, since now + ticks could overflow before
  // it was compared. On a nanosecond clock, a timeout at the cap of login_timeout_of leaves only
  // 775,807 ns of room, so it takes the fallback as soon as the clock reads more than that.
  if (ticks > Clock::time_point::max() - now) {
    return now + std::chrono::duration_cast<Clock::duration>(kFarDeadline);
  }
  return now + ticks;
}

// Most parts of start are moved into members here, while its context is only read and is cleared
// later by make_open_nap_session. The body must therefore use the members services and shutdown,
// not the fields of start they were moved from.
OpenNapSession::OpenNapSession(SessionStart& start, SessionIo io_in, BudgetedSender outbox_sender_in,
                               BudgetedReceiver outbox_in, LoginOutcomeChannel login_outcome_in,
                               std::pair<CloseSignalSender, CloseSignalReceiver> close_signal_in,
                               SessionId session_id_in)
    : io(std::move(io_in)), replay_bytes(std::move(start.replay_bytes)),
      session_id(session_id_in), login_outcome_sender(std::move(login_outcome_in.sender)),
      login_outcome(std::move(login_outcome_in.receiver)), outbox(std::move(outbox_in)),
      outbox_sender(std::move(outbox_sender_in)), close_signal(std::move(close_signal_in.second)),
      shutdown(std::move(start.shutdown)), session_events(std::move(start.session_events)),
      xkp(start.xkp_flags), holder_proof(start.services.proof_reply_timeout_secs),
      peer_address(start.peer_address),
      local_address(start.local_address), inline_events(start.context.inline_events),
      services(std::move(start.services)) {
  const OpenNapListenerContext& context = start.context;
  login_timeout = login_timeout_of(context);
  login_deadline = start.login_deadline;
  login_turn = std::move(start.login_turn);
  post_login_event_delay = services.post_login_event_delay;
  proof_reply_timeout_secs = services.proof_reply_timeout_secs;
  xkp_payload_limits = services.xkp_defaults.payload_limits;
  // The server's default alone is enough to turn UTF-8 on; the client's own flag matters only when
  // that default is off.
  utf8 = services.xkp_defaults.utf8 || xkp.accepts(XkpAccept::Utf8Text);
  // This cell and the punch table below are made only for a client that accepted the feature, so
  // code that uses either pointer has to allow for its absence.
  if (xkp.accepts(XkpAccept::Fingerprint)) {
    xkp_fingerprint_cell = std::make_shared<XkpFingerprintCell>();
  }
  if (xkp.accepts(XkpAccept::Punch)) {
    xkp_punch_table = std::make_shared<XkpPunchTable>();
  }
  if (std::ranges::any_of(xkp.accept, [](std::uint8_t accepted) { return accepted != 0; })) {
    // Intake answered the client's first 9200: the session entered the extension
    // protocol there.
    xkp_backup_flags = make_extension_backup_flags(services.vwb_backup);
  }

  // output refers to the session's own outbox and close signal by address, and to the stream and
  // pool by raw pointer. The session must therefore stay where it was built and outlive any use of
  // output; moving it would leave these pointers aimed at the old object.
  output.transport = io.stream.get();
  output.pool = services.pool.get();
  output.shutdown = shutdown;
  output.close_signal = &close_signal;
  output.close_signal_sender = std::move(close_signal_in.first);
  output.outbox = &outbox;
  output.write_queue = LocalWriteQueue(context.session_outbox_limit);
  output.activity = context.activity;
  output.max_payload = context.max_payload;
  // Entry 1 is the limit for a client that accepted large payloads, entry 0 the one for the rest.
  // It is held apart from max_payload, which comes from the listener.
  output.payload_limit = xkp_payload_limits[xkp.accepts(XkpAccept::LargePayloads) ? 1 : 0];
  output.compress_min_bytes = services.xkp_defaults.compress_min_bytes;
  output.login_timeout = login_timeout;
  output.peer_ip = ip_text(peer_address);
  closing.log_suffix.ip = output.peer_ip;
  // The check holds its own copy of the shutdown handle and so does not reach back into the
  // session. Without a handle it answers false.
  closing.shutting_down = [watch = shutdown] { return watch && watch->get(); };
}

// The name is copied out before next is moved, as its content cannot be relied on afterwards. An
// empty name becomes a dash in the closing suffix but stays empty in output.user_name.
void OpenNapSession::set_identity(SessionIdentity next) {
  output.user_name = next.name;
  closing.log_suffix.user = next.name.empty() ? std::string("-") : next.name;
  identity = std::move(next);
}

// output has the handle only while the mark is armed, so an unarmed mark also clears a handle set
// by an earlier call. The session keeps the mark itself in both cases.
void OpenNapSession::accept_login(AcceptedLoginMark mark) {
  accepted_login = mark;
  if (mark.armed) {
    output.accepted_login = mark.handle;
  } else {
    output.accepted_login.reset();
  }
}

SessionLogSuffix session_log_suffix(const OpenNapSession& session) {
  SessionLogSuffix suffix;
  // Before a login has set the identity, or when its name is empty, the suffix keeps its default
  // user.
  if (session.identity && !session.identity->name.empty()) {
    suffix.user = session.identity->name;
  }
  suffix.ip = session.output.peer_ip; // the peer's address as text, made once at set-up
  return suffix;
}

DiagnosticLine session_line(std::string_view event, const OpenNapSession& session) {
  const SessionLogSuffix suffix = session_log_suffix(session);
  DiagnosticLine line(event);
  line.field("user", suffix.user).field("ip", suffix.ip);
  return line;
}

// The two field values are escaped but the word is added as it is, so callers must pass a word
// that needs no escaping.
DiagnosticLine session_line_with_word(std::string_view event, const OpenNapSession& session,
                                      std::string_view word) {
  const SessionLogSuffix suffix = session_log_suffix(session);
  // The word stands bare after the suffix, so the text is assembled here; the values are
  // escaped as DiagnosticLine::field would.
  std::string text(event);
  text += " user=";
  append_escaped_value(text, suffix.user);
  text += " ip=";
  append_escaped_value(text, suffix.ip);
  text += ' ';
  text += word;
  return DiagnosticLine(text);
}

boost::asio::awaitable<SessionError> end_open_nap_session(OpenNapSession& session, SessionError stop) {
  // Once an end has completed, a further call returns the stored reason, ignores its own stop and
  // does not close again.
  if (session.final_reason) {
    co_return *session.final_reason;
  }
  session.closing.log_suffix = session_log_suffix(session);
  // Nothing more is written: the answers still coming are let go, so their senders
  // (a search waiting on other servers) stop now rather than at their deadline.
  session.answers.clear();
  // The reason kept is the one close_session returns, which need not be the stop passed in.
  const SessionError reason = co_await close_session(session.closing, stop);
  session.final_reason = reason;
  co_return reason;
}

SessionError session_error_of(SessionStep code) noexcept {
  using K = SessionError::Kind;
  using S = SessionStep;
  switch (code) {
  case S::WrongMessageType:
    return SessionError::rejected(ProtocolRejection::WrongMessageType);
  case S::MalformedLogin:
    return SessionError::rejected(ProtocolRejection::MalformedLogin);
  case S::Framing:
    return SessionError::rejected(ProtocolRejection::Framing);
  case S::SecondLogin:
    return SessionError::rejected(ProtocolRejection::SecondLogin);
  case S::RegisteredLoginRejected:
    return SessionError::registered_login_rejected(RegisteredLoginRejection::InvalidLogin);
  case S::PeerClosed:
    return SessionError::of(K::PeerClosed);
  case S::Shutdown:
    return SessionError::of(K::Shutdown);
  case S::Backpressure:
    return SessionError::of(K::Backpressure);
  case S::GhostKill:
    return SessionError::of(K::GhostKill);
  case S::StatsPushFull:
    return SessionError::of(K::StatsPushFull);
  case S::LoginTimeout:
    return SessionError::of(K::LoginTimeout);
  case S::EventQueueClosed:
    return SessionError::of(K::EventQueueClosed);
  case S::EventQueueFull:
    return SessionError::of(K::EventQueueFull);
  case S::AuthenticationChannelClosed:
    return SessionError::of(K::AuthenticationChannelClosed);
  case S::RegistryCleanupFailed:
    return SessionError::of(K::RegistryCleanupFailed);
  case S::ShareCleanupFailed:
    return SessionError::of(K::ShareCleanupFailed);
  // Pending, Continue and ShutdownUnchanged have no error of their own and share the Io result
  // with a real I/O failure. They are listed instead of being left to a default, so that a switch
  // warning can point out a new step without a case.
  case S::Io:
  case S::ShutdownUnchanged:
  case S::Pending:
  case S::Continue:
    break;
  }
  return SessionError::of(K::Io);
}

// When the limits are refused, start is untouched, because the decoder is made from a reading of
// the context alone. Past that point its stream has been moved into the session's io, so start
// cannot be used for a second attempt.
std::expected<std::unique_ptr<OpenNapSession>, SessionError>
make_open_nap_session(SessionStart& start, const boost::asio::any_io_executor& executor) {
  // 1. The decoder first: invalid limits end the connection before anything exists.
  auto decoder = protocol::FrameDecoder::create(protocol::FrameLimits{
      static_cast<std::size_t>(std::min<std::uint64_t>(start.context.max_payload,
                                                       std::numeric_limits<std::size_t>::max())),
      static_cast<std::size_t>(std::min<std::uint64_t>(start.context.max_buffered_bytes,
                                                       std::numeric_limits<std::size_t>::max()))});
  if (!decoder) {
    return std::unexpected(SessionError::rejected(ProtocolRejection::Framing));
  }
  // 2 to 8.
  LoginOutcomeChannel login_outcome = LoginOutcomeChannel::create(executor);
  auto [outbox_sender, outbox] = make_session_outbox(executor, start.context.session_outbox_limit);
  auto close_signal = make_close_signal();
  SessionIo io(std::move(start.stream), static_cast<std::size_t>(start.context.read_buffer_bytes),
               std::move(*decoder), start.context.activity);
  const SessionId id = fresh_session_id();
  auto session = std::make_unique<OpenNapSession>(start, std::move(io), std::move(outbox_sender),
                                                  std::move(outbox), std::move(login_outcome),
                                                  std::move(close_signal), id);
  // One bell serves the outbox, the close signal, the login outcome and the shutdown watch, so a
  // single wait covers them all. The bell is attached to the session's members once they exist,
  // not to the locals that were moved into it.
  auto wake = std::make_shared<SessionWake>(executor);
  session->outbox.attach(wake->bell());
  session->close_signal.attach(wake->bell());
  session->login_outcome.attach(wake->bell());
  if (session->shutdown) {
    // The subscription is stored in wake, next to the bell it rings, so it lasts as long as the
    // wake does.
    wake->shutdown_subscription.emplace(session->shutdown->subscribe_with(wake->bell()));
  }
  // The session takes a copy first because the next line empties the local; both then share one
  // wake.
  session->wake = wake;
  session->output.wake = std::move(wake);
  // The session took what it needs of the listener context; the caller's copy would
  // otherwise live on beside it for the whole session.
  start.context = OpenNapListenerContext{};
  return session;
}

bool is_self_browse(const protocol::Frame& frame, std::string_view user_name) {
  if (frame.message_type != wire(MessageType::Browse)) {
    return false;
  }
  const auto decoded = protocol::decode_share_request(frame);
  if (!decoded) {
    return false;
  }
  // A request that decodes to another kind of share message counts as no self browse, just like
  // one that fails to decode. Both names are lowercased by Unicode rules before the comparison, so
  // ANN matches ann.
  const auto* browse = std::get_if<protocol::ShareMessage::Browse>(&decoded->value);
  return browse != nullptr &&
         encoding::unicode_lowercase(browse->nick) == encoding::unicode_lowercase(user_name);
}

} // namespace kestrum
