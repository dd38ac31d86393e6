#pragma once

// The client session driver: one loop per connection from the first byte after intake
// until the session ends. Before login it answers the few frames allowed, turns the
// login into a login request for the registered session runtime and waits for the
// answer under the login deadline (the socket is not read meanwhile); once accepted it
// writes the greeting and notices and routes every frame (session_routing.hpp).
//
// Whatever ends the session, the driver runs the close sequence once
// (end_open_nap_session) and returns the reason it gives back. The record stays with the
// caller.

#include <boost/asio/awaitable.hpp>

#include "runtime/session_error.hpp"
#include "session/open_nap_session.hpp"

namespace kestrum {

[[nodiscard]] boost::asio::awaitable<SessionError> run_open_nap_session(OpenNapSession& session);

} // namespace kestrum
