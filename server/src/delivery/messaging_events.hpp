#pragma once

// The registered session runtime's messaging kinds: each hands its content to one
// operation and answers the event once with the operation's frames.
//
//   PrivateMessage   the 205 frame. A target of "OperServ", "NickServ", "ChanServ" or
//                    "MsgServ" (ASCII letters in any case) is a command to that
//                    service pseudo-user and is never delivered as a message: the
//                    runtime hands it to the service intake
//                    (service_users/service_intake.hpp) before this kind runs, and
//                    one that still gets here answers empty. A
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
// Kind functions have the executor's shape (registered_login_runtime.hpp); `slot` is not
// used, as none of these kinds waits for the blocking pool.

#include <optional>

#include "protocol/private_message.hpp"
#include "runtime/session_event_handler.hpp"

namespace kestrum {

struct SessionRuntime;
class UserEgress;

// The runtime's shared delivery service (a copy shares its link-egress slot and return
// routes). A record filled by hand without one gets a service over its registry and
// directory, which has no link egress: users behind links are Unavailable then.
[[nodiscard]] UserEgress user_egress_of(const SessionRuntime& runtime);

// PrivateMessage to a user (no service). What needs no waiting is answered in the call; the
// awaitable, which refers to `runtime`, is to be awaited at once.
[[nodiscard]] SessionEventHandler run_private_message_event;

// PrivateMessage with its frame already decoded: `message` views the payload of `event`'s
// frame. The event is moved from only when the delivery has to wait; the awaitable,
// which refers to `runtime`, is to be awaited at once.
[[nodiscard]] boost::asio::awaitable<EventCompletion>
answer_private_message(const SessionRuntime& runtime, SessionEvent& event,
                       const protocol::PrivateMessage& message);

// The same message when it ends without waiting (delivered to local terminals, or
// answered before any delivery): its completion, with the reply sent as
// answer_private_message would send it. None, with nothing done and the event unchanged,
// when it must go through answer_private_message. A consent reply is recorded here and
// never reaches answer_private_message again.
[[nodiscard]] std::optional<EventCompletion>
answer_private_message_now(const SessionRuntime& runtime, SessionEvent& event,
                           const protocol::PrivateMessage& message);

[[nodiscard]] SessionEventHandler run_user_ping_event;

} // namespace kestrum
