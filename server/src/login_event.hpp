#pragma once

// The login event (kind 0): the whole completion of one validated login, from admission
// to the post-login work. It answers only on the login's outcome queue (the request's
// LoginOutcomeSender): an accepted login, a refusal with its reply frame, or nothing at
// all when the execution stops on an internal failure, which the session reads as a
// closed login channel.

#include <boost/asio/awaitable.hpp>

#include "event_completion.hpp"
#include "handler_slot.hpp"
#include "session_event.hpp"

namespace kestrum {

struct SessionRuntime;

// Runs the login of `event` (its content must hold the LoginRequest; an event without
// one ends with RuntimeFailure). LoginCompleted once the session is installed and the
// post-login work done; the refusal's end code otherwise; RuntimeFailure when the
// outcome queue was already closed or a needed service is missing.
[[nodiscard]] boost::asio::awaitable<EventCompletion>
run_login_event(const SessionRuntime& runtime, HandlerSlotScope* slot, SessionEvent event);

} // namespace kestrum
