#pragma once

// The transport close at the end of a client session.
//
// An end that refuses the client (LoginTimeout, RegisteredLoginRejected, Rejected other
// than Framing; see `lingers_after_end`) keeps the connection open for up to 5 seconds
// so the client can still read the refusal: a background task waits until the time has
// passed or the shutdown watch changes, then closes the transport as below. During
// shutdown, and for every other end, the transport is closed at once.
//
// Closing: a plain stream is shut down in both directions and closed at once. A transport
// with an orderly close of its own (TLS, the encrypted stream) is handed to a background
// task that performs that close within the same 5-second limit and then drops it. Nothing
// waits for the background tasks; their close errors are dropped.

#include <chrono>
#include <memory>

#include "async/watch_value.hpp"
#include "runtime/session_error.hpp"
#include "transport/session_transport.hpp"

namespace kestrum {

inline constexpr std::chrono::seconds kSessionLingerLimit{5};

// Closes or hands off `stream` as above. `shutdown` may be null (no shutdown to watch:
// a lingering end then waits the full limit).
void finish_session_transport(std::unique_ptr<SessionTransport> stream, const SessionError& end,
                              std::shared_ptr<WatchValue<bool>> shutdown,
                              std::chrono::milliseconds linger_limit = kSessionLingerLimit);

} // namespace kestrum
