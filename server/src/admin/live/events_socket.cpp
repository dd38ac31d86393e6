/*
 * Serves the administrator's events WebSocket from the upgrade check to the close frame. The route
 * answers 101 and hands over the connection's stream; run_events_socket accepts the upgrade,
 * starts a reader coroutine and runs the socket's task on the same executor. The reader puts one
 * message at a time into a slot and rings the task's bell; the task empties the slot, rings the
 * reader back, and sends topic texts and pings while the lease holds. At the end the task stops
 * the reader, sends a close frame if it still can, closes the socket and waits for the reader to
 * return.
 */
#include "admin/live/events_socket.hpp"

#include <optional>
#include <random>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "admin/auth_lease_checks.hpp"
#include "async/erased_websocket_transport.hpp"
#include "async/race.hpp"
#include "documents/admin_api/request_body.hpp"
#include "encoding/ascii_case.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using std::chrono::steady_clock;

struct ClientMessage {
  bool binary = false;
  std::string text;
};

// The connection under the WebSocket, plain TCP or TLS over it, behind one type.
using EventsTransport = ErasedWebsocketTransport<beast::tcp_stream>;
// The lowest layer is a tcp_stream with or without TLS over it, so deadlines and the final close
// reach the TCP socket the same way for both.
template <class Stream>
using EventsTransportOver = ErasedWebsocketTransportOver<beast::tcp_stream, Stream>;

// What the socket's task and its reader share; both run on the connection's executor.
struct EventsSocketSession {
  // `ws` is built on a reference to *transport, so `transport` must stay declared above it:
  // members are initialised in declaration order.
  explicit EventsSocketSession(std::unique_ptr<EventsTransport> connection,
                               const asio::any_io_executor& executor)
      : transport(std::move(connection)), ws(*transport),
        bell(std::make_shared<WakeBell>(executor)),
        reader_bell(std::make_shared<WakeBell>(executor)) {}

  std::unique_ptr<EventsTransport> transport; // outlives the WebSocket over it
  websocket::stream<EventsTransport&> ws;
  std::shared_ptr<WakeBell> bell;        // the task's one wake-up
  std::shared_ptr<WakeBell> reader_bell; // the reader's: its message was taken, or stop
  std::optional<ClientMessage> incoming; // one message at a time
  bool reader_ended = false;             // the connection ended, broke or overflowed
  bool reader_done = false;              // the reader's coroutine has returned
  bool stopping = false;
  // Counting from creation gives a client that sends nothing a full idle_limit before the
  // heartbeat drops it.
  steady_clock::time_point last_seen = steady_clock::now();
};

// `reason` is a view that must last until the close frame is sent; the reasons used here are
// string literals.
struct EventsClose {
  websocket::close_code code;
  std::string_view reason;
};

// Reads the client's messages one at a time into the session's slot; a ping or pong
// counts as a message for the idle rule (the WebSocket layer answers pings itself).
asio::awaitable<void> read_events_client(std::shared_ptr<EventsSocketSession> session) {
  beast::flat_buffer buffer;
  for (;;) {
    auto [error, bytes] = co_await session->ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    (void)bytes;
    // A closed connection, a protocol error and a message over the size limit all arrive here as
    // an error. The reader notes the end, wakes the task and does not read again.
    if (error) {
      session->reader_ended = true;
      session->bell->ring();
      co_return;
    }
    session->last_seen = steady_clock::now();
    // got_text() speaks of the message just read, so it is asked before the next read begins. The
    // text is copied out before the buffer is emptied for reuse.
    session->incoming = ClientMessage{!session->ws.got_text(), beast::buffers_to_string(buffer.data())};
    buffer.consume(buffer.size());
    session->bell->ring();
    // No new read starts until the task has taken the message, so a fast client is held back
    // instead of filling memory. Control frames are handled within reads, so they wait as well.
    // The slot is tested again after each ring.
    while (session->incoming && !session->stopping) {
      (void)co_await session->reader_bell->wait_code();
    }
    if (session->stopping) {
      co_return;
    }
  }
}

// Looks for `token` in a comma-separated header value, ignoring case and surrounding blanks. With
// "keep-alive, Upgrade" and the token "upgrade", the first item fails, the prefix up to the comma
// is removed, and the trimmed second item matches. An absent or empty header gives false.
bool header_has_token(const http::fields& headers, http::field name, std::string_view token) {
  const auto found = headers.find(name);
  if (found == headers.end()) {
    return false;
  }
  std::string_view rest(found->value().data(), found->value().size());
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    const std::string_view item = admin_api::trim_http_blanks(rest.substr(0, comma));
    if (encoding::ascii_iequals(item, token)) {
      return true;
    }
    if (comma == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(comma + 1);
  }
  return false;
}

// Tested before the 101 is given, so an ordinary GET on this path can still be answered with a
// plain 400. The key is tested just for being present and not empty.
bool is_events_upgrade(const AdminRequest& request) {
  const auto version = request.header("sec-websocket-version");
  const auto key = request.header("sec-websocket-key");
  return header_has_token(request.headers, http::field::connection, "upgrade") &&
         header_has_token(request.headers, http::field::upgrade, "websocket") && version &&
         *version == "13" && key && !key->empty();
}

// Topics, the shutdown watch and the reader all ring the session's one bell, so serve() can sleep
// on a single wait and then poll its sources. run() is meant to be called once and covers the
// wind-down too.
class EventsSocketTask {
public:
  // topics_ takes the bell from the member session_, as the parameter has been moved from by then;
  // session_ must therefore stay declared before topics_.
  EventsSocketTask(std::shared_ptr<EventsSocketSession> session, EventsSocketState state,
                   std::shared_ptr<const AuthLease> lease, const asio::any_io_executor& executor)
      : session_(std::move(session)), timings_(state.timings),
        topics_(std::move(state.sources), session_->bell), keeper_(std::move(lease)),
        timer_(executor), send_timer_(executor) {
    if (state.shutdown) {
      shutdown_.emplace(state.shutdown->subscribe_with(session_->bell));
      // Catches a stop that was requested before this subscription was made.
      stop_requested_ = shutdown_->current();
    }
  }

  asio::awaitable<void> run() {
    std::optional<EventsClose> close = co_await serve();
    // A reader waiting for its slot to be emptied leaves on this flag and ring. One that is inside
    // a read is ended later, by closing the socket.
    session_->stopping = true;
    session_->reader_bell->ring();
    // The close goes out even when the server is stopping the connection's task.
    co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
    if (close && !broken_) {
      session_->ws.text(true);
      // The close handshake waits for the peer's answer, so it is bounded by the send limit like
      // any other send.
      co_await within(session_->ws.async_close(websocket::close_reason(close->code, close->reason),
                                               asio::as_tuple(asio::use_awaitable)));
    }
    // Makes a pending read fail, so that the reader returns; without it the wait below might not
    // end.
    boost::system::error_code ignored;
    (void)session_->transport->lowest().socket().close(ignored);
    // The reader's completion handler sets the flag and rings this bell. Waiting for it means no
    // read is still using the WebSocket when run() returns.
    while (!session_->reader_done) {
      (void)co_await session_->bell->wait_code();
    }
  }

private:
  // Races the operation against the send limit; the loser is cancelled. True means the operation
  // finished first and its error code, the first element of its result tuple, is clear. A timeout
  // and a failed send both give false.
  template <class Operation> asio::awaitable<bool> within(Operation operation) {
    using namespace kestrum::race_operators;
    send_timer_.expires_after(timings_.send_limit);
    auto done = co_await (std::move(operation) ||
                          send_timer_.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (done.index() != 0) {
      co_return false;
    }
    co_return !std::get<0>(std::get<0>(done));
  }

  // Lapsed means the lease no longer holds but the connection still works, so a close frame can
  // follow. Broken means a send failed or overran its limit, and the connection is dropped without
  // one.
  enum class Sent : std::uint8_t { All, Lapsed, Broken };

  // Sends a batch (the heartbeat's Ping, or texts) message by message, each only while
  // the lease holds.
  asio::awaitable<Sent> send(std::vector<std::string> texts, bool ping) {
    // A ping goes out alone and `texts` is not looked at: the heartbeat step is the one that sets
    // `ping`, and it adds no texts.
    if (ping) {
      if (!co_await keeper_.holds()) {
        co_return Sent::Lapsed;
      }
      const bool sent = co_await within(
          session_->ws.async_ping(websocket::ping_data{}, asio::as_tuple(asio::use_awaitable)));
      co_return sent ? Sent::All : Sent::Broken;
    }
    for (const std::string& text : texts) {
      // The lease is asked again before each text. If it ends after the second of five, the third
      // is not sent and the socket closes.
      if (!co_await keeper_.holds()) {
        co_return Sent::Lapsed;
      }
      session_->ws.text(true);
      const bool sent = co_await within(
          session_->ws.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable)));
      if (!sent) {
        co_return Sent::Broken;
      }
    }
    co_return Sent::All;
  }

  // Once true, the answer stays true. A watch whose source is gone counts as a stop, and a socket
  // opened without a watch is not stopped this way.
  bool shutdown_ready() {
    if (stop_requested_) {
      return true;
    }
    if (!shutdown_) {
      return false;
    }
    const WatchPoll look = shutdown_->poll();
    if (look == WatchPoll::Gone) {
      stop_requested_ = true;
    } else if (look == WatchPoll::Changed) {
      stop_requested_ = shutdown_->current();
    }
    return stop_requested_;
  }

  // The event loop: the close frame to send when it ends (none: drop the connection).
  asio::awaitable<std::optional<EventsClose>> serve() {
    using namespace kestrum::race_operators;
    std::minstd_rand draw(std::random_device{}());
    steady_clock::time_point next_tick = steady_clock::now() + timings_.heartbeat;
    for (;;) {
      std::vector<std::string> texts;
      bool ping = false;
      bool handled = false;
      // A random first step, with at most one step handled per round, keeps a busy source from
      // starving the others. With first = 4 the order is 4, 5, 0, 1, 2, 3: topic slots 1 and 2,
      // the client, the heartbeat, the shutdown, then topic slot 0.
      const std::size_t first = draw() % 6;
      for (std::size_t step = 0; step < 6 && !handled; ++step) {
        switch ((first + step) % 6) {
        case 0: // the client's next message
          if (session_->incoming) {
            ClientMessage message = std::move(*session_->incoming);
            session_->incoming.reset();
            // The reader is released before the message is handled, so it can read the next one
            // while the topics work on this one.
            session_->reader_bell->ring();
            if (message.binary) {
              co_return EventsClose{websocket::close_code::unknown_data, "text_only"};
            }
            EventsBatch batch = co_await topics_.handle_client_text(std::move(message.text));
            if (batch.invalid_request) {
              co_return EventsClose{websocket::close_code::policy_error, "invalid_request"};
            }
            texts = std::move(batch.texts);
            handled = true;
          } else if (session_->reader_ended) {
            broken_ = true;
            co_return std::nullopt;
          }
          break;
        case 1: { // the heartbeat
          const steady_clock::time_point now = steady_clock::now();
          if (now >= next_tick) {
            // With a 10 s heartbeat due at 100 and the clock at 125, next_tick moves to 130 and
            // one ping is sent, not three. The heartbeat must be positive, or this loop would not
            // end.
            while (next_tick <= now) {
              next_tick += timings_.heartbeat; // missed ticks are skipped
            }
            // Idleness is judged at ticks, so the drop can come later than the limit: with 30 s
            // ticks and a 75 s limit, a client silent since 0 passes at 60 and is dropped at 90.
            if (now - session_->last_seen >= timings_.idle_limit) {
              broken_ = true;
              co_return std::nullopt;
            }
            ping = true;
            handled = true;
          }
          break;
        }
        case 2:
          if (shutdown_ready()) {
            co_return EventsClose{websocket::close_code::going_away, "server_stopping"};
          }
          break;
        default: {
          std::optional<std::string> text;
          if (topics_.take_ready((first + step) % 6 - 3, text)) {
            if (text) {
              texts.push_back(std::move(*text));
            }
            // Counts as handled even without a text, so the loop looks at the sources again before
            // it sleeps.
            handled = true;
          }
          break;
        }
        }
      }
      if (handled) {
        const Sent sent = co_await send(std::move(texts), ping);
        if (sent == Sent::Lapsed) {
          co_return EventsClose{websocket::close_code::policy_error,
                                "admin_authentication_required"};
        }
        if (sent == Sent::Broken) {
          broken_ = true;
          co_return std::nullopt;
        }
        continue;
      }
      // Reached when none of the six steps had work. The wait ends at the next heartbeat or at a
      // ring; which of the two it was does not matter, as the next round polls everything again.
      timer_.expires_at(next_tick);
      (void)co_await (timer_.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                      session_->bell->wait_code());
      // The wait's result is discarded above, so a cancellation of the connection's task has to be
      // read from the coroutine's own state.
      const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
      const auto cancelled = state.cancelled();
      if (cancelled != asio::cancellation_type::none) {
        // The administration server is stopping its connections.
        co_return EventsClose{websocket::close_code::going_away, "server_stopping"};
      }
    }
  }

  std::shared_ptr<EventsSocketSession> session_;
  EventsSocketTimings timings_;
  EventsSubscriptions topics_;
  LeaseKeeper keeper_;
  asio::steady_timer timer_;
  asio::steady_timer send_timer_;
  std::optional<WatchSubscription<bool>> shutdown_;
  bool stop_requested_ = false;
  bool broken_ = false; // the connection cannot carry a close frame any more
};

asio::awaitable<void> run_events_socket(std::unique_ptr<EventsTransport> transport,
                                        http::request<http::string_body> upgrade,
                                        EventsSocketState state,
                                        std::shared_ptr<const AuthLease> lease) {
  const auto executor = co_await asio::this_coro::executor;
  auto session = std::make_shared<EventsSocketSession>(std::move(transport), executor);
  // Switches off the TCP stream's own deadline, which would otherwise run beside the WebSocket's
  // timeouts and could cut a quiet socket.
  session->transport->lowest().expires_never();
  websocket::stream_base::timeout timeout{};
  timeout.handshake_timeout = state.timings.send_limit;
  // Beast's idle timeout and its pings stay off because the heartbeat step of serve() does both
  // jobs, with the lease check in between.
  timeout.idle_timeout = websocket::stream_base::none();
  timeout.keep_alive_pings = false;
  session->ws.set_option(timeout);
  session->ws.read_message_max(kEventsSocketMessageLimit);
  session->ws.auto_fragment(false);
  // The HTTP side has already read the upgrade request, so it is passed in here instead of being
  // read from the stream; this call writes the handshake answer.
  auto [refused] =
      co_await session->ws.async_accept(upgrade, asio::as_tuple(asio::use_awaitable));
  if (refused) {
    co_return; // the upgrade failed after its answer: nothing to close
  }
  EventsSocketSession* const raw = session.get();
  // The stream inside the session holds this callback. A shared pointer in it would make the
  // session own itself and never be freed, hence the raw one.
  session->ws.control_callback([raw](websocket::frame_type, beast::string_view) {
    raw->last_seen = steady_clock::now();
  });
  // The completion handler also runs when the reader ends by an exception, so run() is woken
  // either way. It holds the session, which therefore outlives the reader.
  asio::co_spawn(executor, read_events_client(session), [session](const std::exception_ptr&) {
    session->reader_done = true;
    session->bell->ring();
  });
  EventsSocketTask task(session, std::move(state), std::move(lease), executor);
  co_await task.run();
  session->ws.control_callback();
}

} // namespace

asio::awaitable<void> run_admin_events_socket(beast::tcp_stream stream,
                                              http::request<http::string_body> upgrade,
                                              EventsSocketState state,
                                              std::shared_ptr<const AuthLease> lease) {
  return run_events_socket(
      std::make_unique<EventsTransportOver<beast::tcp_stream>>(std::move(stream)),
      std::move(upgrade), std::move(state), std::move(lease));
}

asio::awaitable<void> run_admin_events_socket(AdminTlsStream stream,
                                              http::request<http::string_body> upgrade,
                                              EventsSocketState state,
                                              std::shared_ptr<const AuthLease> lease) {
  return run_events_socket(std::make_unique<EventsTransportOver<AdminTlsStream>>(std::move(stream)),
                           std::move(upgrade), std::move(state), std::move(lease));
}

// The lease is tested before the headers, so a caller without one gets the same answer whether or
// not the upgrade is well formed.
AdminResponse open_events_socket(const EventsSocketState& state, const AdminRequest& request) {
  if (!request.lease) {
    return admin_missing_administrator();
  }
  if (!is_events_upgrade(request)) {
    AdminResponse refused;
    refused.status = 400;
    return refused;
  }
  AdminResponse response;
  response.status = 101;
  // Runs after this function has returned, so it owns copies of the state and the lease. The
  // generic `stream` parameter lets the overloads above choose between plain TCP and TLS.
  response.hand_over_to([state, lease = request.lease](auto stream,
                                                       http::request<http::string_body> upgrade) {
    return run_admin_events_socket(std::move(stream), std::move(upgrade), state, lease);
  });
  return response;
}

AdminRouter events_socket_router(EventsSocketState state) {
  AdminRouter router;
  router.route("GET", "/api/v1/events/ws",
               [state = std::move(state)](AdminRequest request) -> asio::awaitable<AdminResponse> {
                 co_return open_events_socket(state, request);
               });
  return router;
}

} // namespace kestrum
