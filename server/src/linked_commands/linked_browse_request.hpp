#pragma once

// A browse that a linked server sent here (211, "requester target"), answered over the
// link it came in on: the entries (212) and the end (213) travel back as relayed user
// messages (8100) for the requester; the end is "target address", the address shown
// only to a Moderator or above (else 0) and the target's nick spelled as this server
// knows it (as sent when it does not).
//
// Steps, in order:
//   payload empty or beginning with a space: "KESTRUM_LINK_BROWSE_DROPPED
//     error_id=invalid-request-payload", dropped; no space, a requester or target that
//     is not UTF-8: dropped
//   the requester unknown under the origin link: dropped; known through another link or
//     generation: "...=requester-route-mismatch", dropped
//   a target behind another link than the origin's: the request goes on to that link
//     unchanged (the answers come back through here as relayed user messages)
//   a Leech, or the link browse gate refusing the origin: the end at once
//   sharing paused: 404 with protocol text 271, then the end
//   a target whom a guild peer hosts: asked of that peer (linked_guild_share.hpp)
//   no dispatch place: the end at once; otherwise the browse runs
//     (linked_share_answers.hpp).

#include <boost/asio/awaitable.hpp>

#include "linked_commands/linked_command_context.hpp"
#include "links/frames/link_frame.hpp"

namespace kestrum {

[[nodiscard]] boost::asio::awaitable<LinkCommandOutcome>
run_linked_browse_request(const LinkedCommandContext& context, const LinkCommandOrigin& origin,
                          const LinkFrame& frame);

} // namespace kestrum
