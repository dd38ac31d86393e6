#pragma once

// The registered session runtime's nickname and password checks (client messages 7 and
// 11), which answer questions about an account without logging anybody in. Both answer
// on the event's login-phase reply and complete with Completed.
//
//   1 NicknameCheck  the nickname (CheckEventContent::text), in this order:
//                      not a valid user name (in the configured user-name mode), a
//                      reserved name, or a name the guild claims        10 (unusable);
//                      a registered account, or an account lookup that
//                      fails ("KESTRUM_NICKNAME_CHECK_DEGRADED account=<error>")  9;
//                      a session or a login in progress holds it         9;
//                      otherwise                                          8 (free).
//                    Each answer is one empty frame of that type.
//   2 PasswordCheck  the nickname and the password bytes (text, payload):
//                      from a logged-in session (the event names one): "Already logged
//                      in" as a 404 (LoggedInFrames), no account looked at;
//                      an invalid or reserved name, or one held by a session: the login
//                      rejection "Invalid user name or password" (FramesThenRefuse);
//                      an address the per-address login-rate window blocks: the same
//                      rejection, the password not looked at;
//                      an unknown nickname or a wrong password counts as a refused
//                      login: the address goes into the per-address window (while the
//                      reconnect cooldown is on), a rejected login is recorded (reason
//                      "wrong_password"), and the answer is the same rejection;
//                      a matching password: one empty frame of type 12 (Frames);
//                      a failing account store or verifier ("KESTRUM_PASSWORD_CHECK_DEGRADED
//                      account=<error>"): nothing (Nothing).
//                    So a password check cannot guess faster than logins can, and a wrong
//                    password cannot be told from an unknown nickname.
//
// No password reaches a log line. Thread-safe as far as the event is owned by the caller.

#include "runtime/session_event_handler.hpp"

namespace kestrum {

[[nodiscard]] SessionEventHandler run_nickname_check_event;

[[nodiscard]] SessionEventHandler run_password_check_event;

} // namespace kestrum
