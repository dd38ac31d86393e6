#pragma once

// The administration's events socket, GET /api/v1/events/ws behind the administration
// authentication: one WebSocket per page carrying the realtime metrics, the operation
// log feed and the console channel events (events_topics.hpp).
//
// The route answers 401 with an empty body to a request without a lease and 400 to one
// that is no WebSocket upgrade (version 13 with a key); otherwise the connection is
// handed over, upgraded, and served by one task. Incoming messages and frames are
// limited to 4096 bytes (beyond: the connection is dropped). The task waits on one
// bell for the client's next message, the heartbeat, the shutdown and the subscribed
// topics, starting each look at a random source so none starves the others, and sends
// what an event gives, message by message:
//   - before each message the lease must still hold (auth_lease_checks.hpp); when it does
//     not, the rest is dropped and the socket closes with 1008
//     "admin_authentication_required";
//   - each send has 30 s (a client that stops reading is dropped);
//   - every 15 s the socket sends a Ping; at a tick 45 s or more after the client's last
//     message (a pong counts) the connection is dropped;
//   - a binary message closes with 1003 "text_only", an invalid request with 1008
//     "invalid_request", the server's shutdown with 1001 "server_stopping"; a close from
//     the client or a broken connection ends the socket without a close of its own.
// The final close is sent without a lease check, within 30 s. Ending the socket drops
// its subscriptions (the log feed task ends, the hub loses a viewer).

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "admin/admin_router.hpp"
#include "admin/admin_session_store.hpp"
#include "admin/live/events_topics.hpp"
#include "async/shutdown_watch.hpp"

namespace kestrum {

struct EventsSocketTimings {
  std::chrono::milliseconds heartbeat{std::chrono::seconds(15)};
  std::chrono::milliseconds idle_limit{std::chrono::seconds(45)};
  std::chrono::milliseconds send_limit{std::chrono::seconds(30)};
};

struct EventsSocketState {
  EventsTopicSources sources;
  std::shared_ptr<ShutdownWatch> shutdown; // null: never closes for a shutdown
  EventsSocketTimings timings;
};

inline constexpr std::size_t kEventsSocketMessageLimit = 4096;

// Serves one upgraded request (see the file comment); ends with the socket.
[[nodiscard]] boost::asio::awaitable<void>
run_admin_events_socket(boost::beast::tcp_stream stream,
                        boost::beast::http::request<boost::beast::http::string_body> upgrade,
                        EventsSocketState state, std::shared_ptr<const AuthLease> lease);
[[nodiscard]] boost::asio::awaitable<void>
run_admin_events_socket(AdminTlsStream stream,
                        boost::beast::http::request<boost::beast::http::string_body> upgrade,
                        EventsSocketState state, std::shared_ptr<const AuthLease> lease);

[[nodiscard]] AdminResponse open_events_socket(const EventsSocketState& state,
                                               const AdminRequest& request);

[[nodiscard]] AdminRouter events_socket_router(EventsSocketState state);

} // namespace kestrum
