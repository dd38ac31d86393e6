#pragma once

// A voice (8009) or operator (8010) change a linked server announces for one channel
// member: "channel member server_id flag_a flag_b". flag_a set gives the voice or the
// operator rights, clear takes them away; flag_b asks this server to pass the change on.
//
//   1. the line and its two texts must read (else Dropped);
//   2. the member must be in the channel here: a local user through one of its
//      terminals, a linked user through its linked entries; otherwise nothing changes
//      (Executed);
//   3. the channel list's job (ChannelJobs::apply_linked_voice or apply_linked_operator)
//      changes the list; a failed job is Dropped, an unchanged list Executed;
//   4. a change is told here: a voice as the voice command tells it (notify_voice_change)
//      with the announcing server as the actor; a new operator with the server's
//      operator-grant announcement to the local members. The server is the one whose id
//      the line names, when a link route is known for it, else this server;
//   5. only a change goes on, and only when flag_b asks for it: an 8009 back over the
//      link it came in on (nowhere else), an 8010 that came addressed to every link with
//      flag_b cleared; a flooded 8010 is carried on by the flood relay already. Both
//      name this server's id; without one nothing is sent.
// So a change bounces at most once and a flood is never flooded twice.

#include <boost/asio/awaitable.hpp>

#include "linked_commands/linked_command_context.hpp"
#include "links/frames/link_frame.hpp"

namespace kestrum {

[[nodiscard]] boost::asio::awaitable<LinkCommandOutcome>
run_linked_channel_role(const LinkedCommandContext& context, const LinkCommandOrigin& origin,
                        const LinkFrame& frame);

} // namespace kestrum
