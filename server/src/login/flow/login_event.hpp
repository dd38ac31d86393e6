#pragma once

// The login event (Login): the whole completion of one validated login, from admission
// to the post-login work. It answers only on the login's outcome queue (the request's
// LoginOutcomeSender): an accepted login, a refusal with its reply frame, or nothing at
// all when the execution stops on an internal failure, which the session reads as a
// closed login channel.
//
// And its echo on a logged-in session, AlreadyLoggedIn: a login message on a
// session that is already logged in. The peer's address is recorded in the per-minute
// address set (with the live reconnect-cooldown switch) and the answer is one login-error
// frame (message 0) "Already logged in", or none when it cannot be built. It completes
// with Completed; when the requester is gone its answer is dropped.

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "login/flow/login_flow.hpp"
#include "runtime/session_event_handler.hpp"

namespace kestrum {

struct SessionRuntime;

// Runs the login of `event` (its content must hold the LoginRequest; an event without
// one ends with RuntimeFailure). LoginCompleted once the session is installed and the
// post-login work done; the refusal's end code otherwise; RuntimeFailure when the
// outcome queue was already closed or a needed service is missing.
[[nodiscard]] SessionEventHandler run_login_event;

// Runs admission and the decision: none when the login was refused or ended (its answer
// has gone to the session, or the session had gone; the flow's `completion` then holds
// the EventCompletion to end the event with), or the accepted decision, with the flow
// ready for activation. It runs outside the handler slot.
[[nodiscard]] boost::asio::awaitable<std::optional<AcceptedLoginDecision>>
admit_and_decide(const SessionRuntime& runtime, LoginFlow& flow);

// AlreadyLoggedIn (see the file comment); `slot` is not used.
[[nodiscard]] SessionEventHandler run_already_logged_in_event;

} // namespace kestrum
