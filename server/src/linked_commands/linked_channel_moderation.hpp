#pragma once

// The longer channel commands of a linked server's user, after the route and sender
// checks of linked_channel_commands.hpp: kicks (829), channel operators (10204, 10205)
// and voices (10211, 10212), channel bans (422, 423, 424, 8111), drop (10207) and clear
// (820), and the server's bans (612, 8116, 614, 8117). Each runs the channel list's job with the remote user as the actor, then tells
// the local members and operators what changed. Nothing is relayed on: the flooded
// command reaches every other server through the flood relay, and each server parts its
// own members.
//
//   829          the kicker needs operator rights in the channel and a higher level
//                than the target (a User may kick a target without operator rights);
//                the target's local terminals are parted (401 to them, 407 to the
//                others); a target behind a link loses its linked entries here
//   10204/10205  a Moderator or above (else Dropped); each changed name: the operators'
//                notice, and a member of the channel is told on its terminals
//   10211/10212  10212 below Moderator: ignored; a changed name with a local terminal is
//                told (its voice notice)
//   422..8111    the channel's ban list (8111: "nick!a.b.c.d" of a user whose IPv4
//                address is known); Executed whatever the job answered
//   10207, 820   a Moderator or above (else Dropped): the channel dropped or cleared here
//   612..8117    a Moderator or above (below: ignored): the server's ban command
//                (operator_commands/ban_commands.hpp) for the remote operator, the
//                default duration that of the link's dialect (linked_ban_default_seconds)
// Dropped for a job that failed; refusals are Executed and told to nobody.

#include <boost/asio/awaitable.hpp>

#include "delivery/directory/user_directory.hpp"
#include "linked_commands/linked_command_context.hpp"
#include "links/frames/link_frame.hpp"

namespace kestrum {

// One command of a remote user, its sender checked: the origin, the command without the
// sender's name (typed as the relayed message) and the sender's directory entry.
struct LinkedChannelCommand {
  LinkCommandOrigin origin;
  LinkFrame frame;
  NetworkUserView sender;

  [[nodiscard]] std::uint64_t level() const noexcept { return static_cast<std::uint64_t>(sender.level); }
};

// How long a ban relayed without a duration lasts: 7 days over a Vantrel link (dialect
// 3), 31 days over any other.
[[nodiscard]] std::int64_t linked_ban_default_seconds(std::uint8_t dialect) noexcept;

[[nodiscard]] boost::asio::awaitable<LinkCommandOutcome>
run_linked_channel_moderation(const LinkedCommandContext& context, LinkedChannelCommand command);

} // namespace kestrum
