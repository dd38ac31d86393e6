#pragma once

// The administration server task: serves the administration router over HTTP/1.1 on a
// bound listener until its stop watch turns true.
//
// Each accepted connection first passes the accept decision (admin_accept.hpp) against
// the access state's exposure and the HTTPS runtime record; at most 256 connections
// from non-loopback peers are open at once (a further one is closed at once; loopback
// peers are never refused). A peer served over TLS gets its handshake in a task of its
// own with the installed certificate's configuration: at most 32 at a time (a further
// peer is closed at once), each within 10 s, so silent peers never hold up the
// listener; a failed or late handshake closes the connection without a word. One task
// per connection, all in one TaskGroup: each reads a request (the head at most 16 KiB,
// the body up to the route's limit, 30 s for a request to arrive), answers it from the
// router with the peer's AdminPeerAddress and keeps the connection while the client
// asks for keep-alive. Only the head limit applies while the head is read; a declared
// or chunked body past the route's limit is then answered (the body reader's 413) and
// the connection closed. A request that cannot be read is answered {"error":code} and
// the connection closed: 414 "request_line_too_long" for a request line past the head
// limit, 431 "request_headers_too_large" for a head past it, 400 "bad_request" for any
// other malformed head or body (no colon, a control character in a value, lengths that
// disagree or go with chunked transfer, a broken chunk, more than one Host line). A
// timeout or a closed peer ends the connection unanswered. HEAD gets the headers of GET
// with the body's length and no body. A streamed response is sent in chunks; a
// hand-over gets the connection after the request. Every answer carries
// "x-frame-options: DENY" and, unless it sets a policy of its own,
// "content-security-policy: frame-ancestors 'none'".
//
// When the stop watch turns true the listener is closed and the open connections get
// 2 s to end before they are cancelled.
//
// An accept failure never ends the server: a peer that gave up (connection refused,
// reset or aborted) is passed over silently and at once; any other failure writes one
// "KESTRUM_ADMIN_ACCEPT_DEGRADED error=.." line and accepting goes on after 1 s.

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "admin/admin_accept.hpp"
#include "admin/admin_access_state.hpp"
#include "admin/admin_router.hpp"
#include "admin/admin_start_error.hpp"
#include "admin_https/admin_https_runtime.hpp"
#include "async/watch_value.hpp"

namespace kestrum {

// Tells the administration server to stop; set once by the serve body's ending.
using AdminStopWatch = WatchValue<bool>;

// A clean end, or the administration error that ended the server.
using AdminServerResult = std::expected<void, AdminStartError>;

// What the accept decision reads; null members read as loopback exposure and HTTPS
// off.
struct AdminAcceptInputs {
  std::shared_ptr<const AdminAccessState> access;
  std::shared_ptr<const AdminHttpsRuntime> https;
  std::chrono::milliseconds handshake_limit = std::chrono::seconds(10);
  // Replaces decide_admin_accept (tests reach the TLS path from loopback with it).
  std::function<AdminAcceptDecision(const boost::asio::ip::address&)> decide;
  // Asked after each accept that succeeded: an error it gives stands for the accept's
  // outcome, and the accepted connection is dropped (tests inject failures with it).
  std::function<boost::system::error_code()> inject_accept_error;
};

inline constexpr std::size_t kAdminRemoteConnectionLimit = 256;
inline constexpr std::size_t kAdminHandshakePermits = 32;

[[nodiscard]] boost::asio::awaitable<AdminServerResult>
run_admin_server(boost::asio::ip::tcp::acceptor listener, std::shared_ptr<const AdminRouter> router,
                 std::shared_ptr<AdminStopWatch> stop, AdminAcceptInputs accept = {});

} // namespace kestrum
