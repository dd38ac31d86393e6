#pragma once

// The channel kick event (ChannelKick: client message 829 and the '>kick'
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
//   6. a target on a linked server: its entries here leave the channel and the members
//      are told as for a local target (text 116, then 407);
//   7. when a membership went, the command is relayed to the linked servers (829 with
//      the actor in front), where every server parts its own members alike.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "channels/registry/channel_registry.hpp"
#include "runtime/session_event_handler.hpp"
#include "runtime/session_small_replies.hpp"

namespace kestrum {

struct SessionRuntime;

// Whether an actor of `actor_level` may kick a target of `target_level` who holds
// operator rights in the channel (`target_operator`) or not.
[[nodiscard]] bool kick_permitted(std::uint64_t actor_level, std::uint64_t target_level,
                                  bool target_operator) noexcept;

// A kick that passed its checks, for carry_out_channel_kick.
struct ChannelKickOrder {
  std::string channel; // the display name
  std::string actor;
  bool actor_cloaked = false;
  std::string target; // the target's name as the live data knows it
  bool target_local = false;
  std::string reason;
  std::optional<SessionHandle> actor_terminal; // its part frames go in actor_frames
};

// What a kick did: the actor's own part frames, the departed terminals' kick notice and
// part frames, the remaining members' notices (kick notice, then parts), and whether a
// membership went at all (nothing to tell otherwise).
struct ChannelKickDone {
  FrameList actor_frames;
  ChannelNotificationBatch departures;
  ChannelNotificationBatch members;
  bool removed = false;

  // Delivers the departures, then the members' notices.
  void deliver(ChannelRegistry& channels);
};

// Takes the target out of the channel here: every local terminal (the part job, then
// the registry's leave), or every linked entry of a target on a linked server. A
// terminal whose part fails is skipped; the kick notices are the registry's error.
[[nodiscard]] boost::asio::awaitable<std::expected<ChannelKickDone, ChannelError>>
carry_out_channel_kick(const SessionRuntime& runtime, ChannelKickOrder order);

[[nodiscard]] SessionEventHandler run_channel_kick_event;

} // namespace kestrum
