#pragma once

// The transport close at the end of a client session on a plain TCP stream.
//
// An end that refuses the client (LoginTimeout, RegisteredLoginRejected, Rejected other
// than Framing; see `lingers_after_end`) keeps the connection open for up to 5 seconds
// so the client can still read the refusal: a background task waits until the time has
// passed or the shutdown watch changes, then shuts the stream down in both directions
// and closes it. During shutdown, and for every other end, the stream is closed at
// once. Nothing waits for the background task; its close errors are dropped.
//
// The TLS and encrypted streams close through their own orderly close when those
// transports are built.

#include <chrono>
#include <memory>

#include <boost/asio/ip/tcp.hpp>

#include "session_error.hpp"
#include "watch_value.hpp"

namespace kestrum {

inline constexpr std::chrono::seconds kSessionLingerLimit{5};

// Closes or hands off `stream` as above. `shutdown` may be null (no shutdown to watch:
// a lingering end then waits the full limit).
void finish_plain_session_transport(boost::asio::ip::tcp::socket stream, const SessionError& end,
                                    std::shared_ptr<WatchValue<bool>> shutdown,
                                    std::chrono::milliseconds linger_limit = kSessionLingerLimit);

} // namespace kestrum
