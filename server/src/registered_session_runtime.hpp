#pragma once

// The registered session runtime: executes one session event to completion with the
// service object. The listener's session-event executor calls it for every event.
//
// What exists so far is the entry point: the event kinds that reach it yet (the notice
// of a connection refused at the session limit) need no work, so it returns at once.
// The runtime's handlers join this file as the session issues build them.

#include <boost/asio/awaitable.hpp>

#include "open_nap_service.hpp"
#include "session_event.hpp"

namespace kestrum {

[[nodiscard]] boost::asio::awaitable<void> run_registered_event(OpenNapService service,
                                                                SessionEvent event);

} // namespace kestrum
