#pragma once

// The channel commands a linked server relays for one of its users: "sender command",
// the command being the client message of the same type as that user typed it.
//
// Moderation only counts when flooded: every type but channel text (402, 403, 824),
// invitations (430, 10210) and the channel ban list request forms that are no change
// answers Dropped on another route, unread. Then the sender: the first word must name,
// byte for byte, a user the directory holds through the very link and link generation
// the command came in on (sender_named_by); anything else is Dropped. The rest is the
// command, read by the client message's own decoder; a malformed one, or a field that is
// no text in the link's encoding, is Dropped.
//
//   402, 403, 824  the sender must be a linked member of the channel here; delivered to
//                  the local members (Executed), else Dropped
//   10208, 8118    the operator message to the members with operator rights
//   410            the topic (apply_linked_channel_topic); no topic: ignored
//   823, 826,      level, limit, modes from a Moderator or above (below: ignored); an
//   10209          unknown level word, a limit that is not 2..65535 in digits: ignored
//   700            the sender's link speed 0..10 (else ignored)
//   8112           the sender's four share figures (a word that is no number reads as
//                  0, 0, -1, -1 in its place; fewer than four words: ignored)
//   430, 10210     the invitation (invite_to_channel) to a target with a terminal here;
//                  its replies are dropped; Answered
//   8114           a Moderator or above registers the channel (below: Dropped)
//   others         the longer flows (linked_channel_moderation.hpp)
//
// A refusal is never answered to the remote user: replies the command bodies make for
// their actor are dropped. Executed lets the receive loop flood the command on.

#include <cstdint>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "linked_commands/linked_channel_words.hpp"
#include "linked_commands/linked_command_context.hpp"
#include "links/frames/link_frame.hpp"

namespace kestrum {

[[nodiscard]] boost::asio::awaitable<LinkCommandOutcome>
run_linked_channel_command(const LinkedCommandContext& context, const LinkCommandOrigin& origin,
                           const LinkFrame& frame);

} // namespace kestrum
