#pragma once

// A barrier behind what is already queued for one terminal: await_terminal_queue_drain
// puts an acknowledgement request (a message without frames, costing 64 bytes of the
// byte budget) at the tail of the terminal's outgoing queue and waits until the session
// driver takes it off and answers, which, the queue being first in first out, happens
// only after every message queued before it was taken.
//
// True when the driver answered; false for a handle that is no longer a live terminal
// (a stale generation included; nothing is queued then), a queue that closed (the
// session ended) while waiting for room, or a driver that ended before reaching the
// request. A full queue delays the request until a slot frees: it never displaces a
// queued message. No time limit of its own: the caller bounds the wait. No lock is held
// while waiting.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "registry/session_handle.hpp"

namespace kestrum {

class SessionRegistry;

[[nodiscard]] boost::asio::awaitable<bool>
await_terminal_queue_drain(std::shared_ptr<const SessionRegistry> registry, SessionHandle terminal);

} // namespace kestrum
