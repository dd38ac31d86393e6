#pragma once

// The channel kick event (kind 53 ChannelKick: client message 829 and the '>kick'
// command): a channel operator removes a user from a channel. Answers a list of frames
// through channel_command_reply.hpp; a requester whose session is gone, or a channel
// registry that cannot be read, gets no answer (RuntimeFailure).
//
// In order:
//   1. without a channel and a nick: "wrong number of arguments"; a channel, nick or
//      reason that does not decode in the session's code page: an empty answer;
//   2. an unknown channel, or one the actor cannot see: "no such channel"; an actor
//      without operator rights in it (Channel::has_operator_rights): "permission
//      denied";
//   3. a target that is not online here or on a linked server, or that is not in the
//      channel (no local member and no linked membership): "No such user";
//   4. refused with "permission denied" when the target's level is at least the
//      actor's and either the actor is not a User or the target holds operator rights
//      in the channel (kick_permitted);
//   5. a local target: every terminal of the target leaves the channel (the channel
//      list's part job, then ChannelRegistry::leave_channel). Each departed terminal
//      gets its part frames (401), queued to it, or in the answer when it is the actor's
//      own terminal; the members that stay get the kick notice (text 116, the actor shown
//      as "Operator" to Leeches and Users when cloaked) and then the part notices (407).
//      The notices go out after the answer, even when the requester is gone.
//   6. a target on a linked server: its linked membership is the linked server's to
//      change; nothing is answered (the link relay is not built).

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "runtime/event_completion.hpp"
#include "runtime/handler_slot.hpp"
#include "runtime/session_event.hpp"

namespace kestrum {

struct SessionRuntime;

// Whether an actor of `actor_level` may kick a target of `target_level` who holds
// operator rights in the channel (`target_operator`) or not.
[[nodiscard]] bool kick_permitted(std::uint64_t actor_level, std::uint64_t target_level,
                                  bool target_operator) noexcept;

[[nodiscard]] boost::asio::awaitable<EventCompletion>
run_channel_kick_event(const SessionRuntime& runtime, HandlerSlotScope* slot, SessionEvent event);

} // namespace kestrum
