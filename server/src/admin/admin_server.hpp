#pragma once

// The administration server task: serves the administration router over HTTP/1.1 on
// the listener bound at start-up until AdminStopWatch turns true.
//
// One task per connection, all in one TaskGroup: each reads a request (headers at most
// 16 KiB, body at most 1 MiB, 30 s for each request to arrive), answers it from the
// router and keeps the connection while the client asks for keep-alive. A request that
// cannot be parsed, a timeout or a closed peer ends the connection. When the stop watch
// turns true the listener is closed and the open connections are cancelled (they get
// up to 5 s to end).
//
// Transient accept failures (the peer gave up, descriptor or memory exhaustion) are
// retried after 100 ms; any other accept failure ends the server with a ServerFailed
// error.

#include <expected>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "admin/admin_router.hpp"
#include "admin/admin_start_error.hpp"
#include "async/watch_value.hpp"

namespace kestrum {

// Tells the administration server to stop; set once by the serve body's ending.
using AdminStopWatch = WatchValue<bool>;

// A clean end, or the administration error that ended the server.
using AdminServerResult = std::expected<void, AdminStartError>;

[[nodiscard]] boost::asio::awaitable<AdminServerResult>
run_admin_server(boost::asio::ip::tcp::acceptor listener, std::shared_ptr<const AdminRouter> router,
                 std::shared_ptr<AdminStopWatch> stop);

} // namespace kestrum
