#pragma once

// The registered session runtime's messaging kinds: each hands its content to one
// operation and answers the event once with the operation's frames.
//
//   PrivateMessage   the 205 frame. A target of "OperServ", "NickServ", "ChanServ" or
//                    "MsgServ" (ASCII letters in any case) is a command to that
//                    service pseudo-user and is never delivered as a message: it
//                    goes to the runtime's service port (service_message_port.hpp,
//                    which service_users/ fills), and answers empty without one. A
//                    target that is the consent pseudo-user while consent is on is
//                    the user's consent reply (record_consent_reply,
//                    accounts/session_checks.hpp) and answers empty. Any other
//                    target: deliver_private_message (private_message_delivery.hpp),
//                    with the route of the frame's note (">msg" or a raw 205 typed in
//                    a channel is answered there);
//                    when it fails, "KESTRUM_PRIVATE_MESSAGE_DEGRADED
//                    error_id=membership-gate" is written, the reply is dropped and
//                    the event ends with RuntimeFailure.
//   UserPing         the 751 or 752 frame: deliver_ping_or_pong (user_ping.hpp).
// AlreadyLoggedIn, a login message on a logged-in session, is the login's
// (login_event.hpp). Wallop, Announcement and IgnoreList are broadcast_events.hpp and
// ignore_list_events.hpp. AnonymousPrivateMessage, MsgServCommand (relayed from links),
// DataPortError and ShareCommand are not run here.
// A frame that its decoder refuses answers empty. Apart from that failure of
// PrivateMessage, every kind completes with Completed; when the requester is gone its
// answer is dropped. The event's session must be set for PrivateMessage and UserPing (an
// event without one answers empty).
//
// Kind functions have the executor's shape (event_operation_table.hpp); `slot` is used
// only by a command to a service, as no other of these kinds waits for the blocking pool.

#include <optional>

#include "protocol/users/private_message.hpp"
#include "runtime/session_event_handler.hpp"

namespace kestrum {

struct SessionRuntime;
class UserEgress;

// The runtime's shared delivery service (a copy shares its link-egress slot and return
// routes). A record filled by hand without one gets a service over its registry and
// directory, which has no link egress: users behind links are Unavailable then.
[[nodiscard]] UserEgress user_egress_of(const SessionRuntime& runtime);

// PrivateMessage: a message to a service goes to the runtime's service port, any other is
// delivered. What needs no waiting is answered in the call; the awaitable, which refers to
// `runtime` and `slot`, is to be awaited at once.
[[nodiscard]] SessionEventHandler run_private_message_event;

// The same kind when it ends without waiting (delivered to local terminals, or answered
// before any delivery): its completion, with the reply sent as run_private_message_event
// would send it. None, with nothing done and the event unchanged, for a message to a
// service and for anything that must wait. A consent reply is recorded here and never
// reaches run_private_message_event again.
[[nodiscard]] SessionEventNowHandler run_private_message_now;

[[nodiscard]] SessionEventHandler run_user_ping_event;

} // namespace kestrum
