#include "session/session_connection.hpp"

#include <memory>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "async/wake_bell.hpp"
#include "core/unix_time.hpp"
#include "observability/diagnostic_log.hpp"
#include "protocol/frames/frame.hpp"
#include "protocol/frames/message_type.hpp"
#include "session/login_turns.hpp"
#include "session/open_nap_session_driver.hpp"
#include "session/session_transport_close.hpp"

namespace kestrum {
namespace {

using Clock = std::chrono::steady_clock;

std::optional<std::uint64_t> millis_since(const std::optional<Clock::time_point>& at,
                                          Clock::time_point now) {
  if (!at) {
    return std::nullopt;
  }
  const auto elapsed = now > *at ? now - *at : Clock::duration::zero();
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

} // namespace

std::optional<std::string> session_end_line(const OpenNapSession& session, const SessionError& end,
                                            Clock::time_point now) {
  if (!session.identity) {
    return std::nullopt;
  }
  const std::string end_text = error_debug(end);
  const TrafficMarks& traffic = session.output.traffic;
  ConnectionDiagnostic line;
  line.user = session.identity->name.empty() ? std::string_view("-")
                                             : std::string_view(session.identity->name);
  line.ip = session.output.peer_ip;
  line.peer_port = session.peer_address.port();
  if (session.local_address) {
    line.local_port = session.local_address->port();
  }
  if (const auto ms = millis_since(session.logged_in_at, now)) {
    line.connected_seconds = *ms / 1000;
  }
  if (traffic.last_received_at) {
    line.last_received_message_type = traffic.last_received_type;
    line.last_received_ago_ms = millis_since(traffic.last_received_at, now);
  }
  if (traffic.last_sent_at) {
    line.last_sent_message_type = traffic.last_sent_type;
    line.last_sent_ago_ms = millis_since(traffic.last_sent_at, now);
  }
  line.last_sent_payload_bytes = traffic.last_sent_payload_bytes;
  line.last_pong_ago_ms = millis_since(traffic.last_pong_at, now);
  if (session.closing.port_change) {
    line.new_peer_port = session.closing.port_change->new_peer_port;
    line.new_local_port = session.closing.port_change->new_local_port;
  }
  line.end = end_text;
  return format_connection_diagnostic(line);
}

namespace {

// Whether the first frame intake read (header and payload) is a login.
bool is_login_frame(const std::optional<std::string>& bytes) {
  if (!bytes) {
    return false;
  }
  std::string_view cursor(*bytes);
  const std::optional<protocol::PackedFrame> frame = protocol::next_packed_frame(cursor);
  return frame && frame->message_type == protocol::wire(protocol::MessageType::Login);
}

// In line for one of the loop's login turns until one is handed over, or none once
// `deadline` has passed (the session, made with that deadline, then ends at once as a
// login timeout). A shutdown meanwhile ends the sessions that hold turns, which hands
// them down the line: each connection in it makes its session, which ends at once.
boost::asio::awaitable<LoginTurn> wait_for_login_turn(Clock::time_point deadline) {
  const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  const auto bell = std::make_shared<WakeBell>(executor);
  boost::asio::steady_timer timer(executor, deadline);
  timer.async_wait([bell](const boost::system::error_code&) { bell->ring(); });
  LoginTurnTicket ticket;
  LoginTurn turn;
  while (!(turn = ticket.take(this_thread_login_turns(), *bell)) && Clock::now() < deadline) {
    co_await bell->wait_in_place();
  }
  timer.cancel();
  co_return turn;
}

// The start lives on the heap and goes once the session is made from it: as this frame's
// parameter it would keep its room (half a kilobyte) for the session's whole life.
boost::asio::awaitable<SessionError> run_session_from(std::unique_ptr<SessionStart> start) {
  const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  if (is_login_frame(start->replay_bytes)) {
    // The login's turn comes before its session: a connection that waits for one holds
    // no more than its socket and the frame.
    start->login_turn = LoginTurnTicket::try_take(this_thread_login_turns());
    if (!start->login_turn) {
      // The session keeps the deadline its login had while it waited.
      start->login_deadline = login_deadline_from(start->login_deadline, login_timeout_of(start->context));
      start->login_turn = co_await wait_for_login_turn(*start->login_deadline);
    }
  }
  auto made = make_open_nap_session(*start, executor);
  start.reset();
  if (!made) {
    co_return made.error();
  }
  OpenNapSession& session = **made;
  const SessionError end = co_await run_open_nap_session(session);
  // The session has left the registry: a login that waits for the name of this client,
  // which closed its connection, may now take it.
  session.output.departure_watchers.clear();

  // End of the run: the driver's own state is gone with its frame, and nothing it
  // started waits on the socket or the clock any more.
  session.held_frame.reset();
  session.unpacked_frames.clear();
  session.wake->disarm_deadline();
  session.wake->cancel_socket_waits(*session.io.stream);
  if (session.accepted_login.armed) {
    log_abnormal_close(end, session_log_suffix(session));
  }
  if (const auto line = session_end_line(session, end, Clock::now())) {
    enqueue_diagnostic_line(unix_now(), *line);
  }
  finish_session_transport(std::move(session.io.stream), end, session.shutdown);
  co_return end;
}

} // namespace

// Not a coroutine: see run_session_from.
boost::asio::awaitable<SessionError> run_session_connection(SessionStart start) {
  return run_session_from(std::make_unique<SessionStart>(std::move(start)));
}

} // namespace kestrum
