#pragma once

// Four link messages carried out at once, without a waiting step:
//
//   703   "nick port": a linked user's new data port, stored on its directory entry
//         behind this very link (an entry known only under another link is not
//         touched). The name is read as UTF-8 whatever the link's text flag. Failures
//         write "KESTRUM_DATA_PORT_CHANGE_DEGRADED" with link-payload, link-encoding or
//         remote-directory; the outcome is Executed in every case.
//   8017  a linked user's state update (figures form, protocol/links/link_user_state.hpp),
//         stored on its directory entry behind this very link
//         (UserDirectory::apply_remote_state_update). A payload of exactly eleven words
//         is the tail form, whose points the link receiver applies: nothing here. A
//         changed share count or link speed of a user with no session here is told to
//         the guild. Failures write "KESTRUM_LINKED_USER_UPDATE_DEGRADED" with
//         link-payload, link-encoding or remote-directory; Executed in every case.
//   8028  "channel text", flooded only (another route: Answered, nothing shown): the
//         text to every member of the channel here as a "Server" line; Answered when
//         shown, Dropped when the fields do not read or the channel registry refused.
//   8002  "nick text", addressed only (a flood: Answered, nothing kept): the text kept
//         for the nick for an hour, in the memo invitations use (a join whose channel
//         is only digits takes it), when the nick is online here or behind a link; an
//         unknown nick keeps nothing. Answered, or Dropped when the fields do not read.

#include <boost/asio/awaitable.hpp>

#include "linked_commands/linked_command_context.hpp"
#include "links/frames/link_frame.hpp"

namespace kestrum {

[[nodiscard]] LinkCommandOutcome run_linked_data_port(const LinkedCommandContext& context,
                                                      const LinkCommandOrigin& origin,
                                                      const LinkFrame& frame);
[[nodiscard]] LinkCommandOutcome run_linked_state_update(const LinkedCommandContext& context,
                                                         const LinkCommandOrigin& origin,
                                                         const LinkFrame& frame);
[[nodiscard]] LinkCommandOutcome run_linked_channel_broadcast(const LinkedCommandContext& context,
                                                              const LinkCommandOrigin& origin,
                                                              const LinkFrame& frame);
[[nodiscard]] LinkCommandOutcome run_linked_timed_note(const LinkedCommandContext& context,
                                                       const LinkCommandOrigin& origin,
                                                       const LinkFrame& frame);

} // namespace kestrum
