#pragma once

// Messages of linked servers for one user here (or behind another link):
//
// 205  private message "sender target [text]": fewer than two tokens writes
//      "KESTRUM_LINK_PRIVATE_MESSAGE_DROPPED error_id=missing-fields" (Dropped), a
//      target that does not decode "... error_id=target-encoding" (Dropped); otherwise
//      "sender text" (the bytes unchanged) goes to deliver_link_relayed_frame, whose own
//      checks decide (delivery/messages/link_relayed_frame.hpp); Answered.
// 8034 "target word text": the text (decoded lossily) to every terminal of the target,
//      each in its encoding (a terminal that cannot hold it is skipped): a 404 of the
//      text when the word is "1", else a 403 "word text". Answered in every case.
// 750  "nick rest": the nick must be the directory user of the origin link, spelt as
//      the directory spells it; the rest goes back to that user as a 750, byte for
//      byte. Answered in every case.
//
// The references must outlive the awaited call (the executor awaits at once).

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "linked_commands/linked_command_context.hpp"
#include "links/frames/link_frame.hpp"

namespace kestrum {

[[nodiscard]] boost::asio::awaitable<LinkCommandOutcome>
run_linked_private_message(const LinkedCommandContext& context, const LinkCommandOrigin& origin,
                           const LinkFrame& frame);

// The same at once: its outcome, or none when it is to go through
// run_linked_private_message after all (the recipient is behind another link); nothing
// was delivered then.
[[nodiscard]] std::optional<LinkCommandOutcome>
run_linked_private_message_now(const LinkedCommandContext& context, const LinkCommandOrigin& origin,
                               const LinkFrame& frame);

[[nodiscard]] boost::asio::awaitable<LinkCommandOutcome>
run_linked_user_message(const LinkedCommandContext& context, const LinkCommandOrigin& origin,
                        const LinkFrame& frame);

[[nodiscard]] boost::asio::awaitable<LinkCommandOutcome>
run_linked_server_ping(const LinkedCommandContext& context, const LinkCommandOrigin& origin,
                       const LinkFrame& frame);

} // namespace kestrum
