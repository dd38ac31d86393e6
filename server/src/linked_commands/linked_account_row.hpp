#pragma once

// 8020, a registered account of a linked server (links/frames/registered_account_row.hpp),
// read in the dialect of the link it came over (a link that is gone counts as RozuzUdo24)
// and applied by apply_registered_account_deletion (registered_account_follow_up.hpp):
//
//   a row that does not decode, or whose merge failed    Dropped
//   a Kestrum row with its e-mail field while the link settings do not synchronise
//   registered accounts                                   Answered, nothing applied
//   the local account is newer                            the local account goes back over
//                                                         the link as an 8020 (Dropped when
//                                                         it cannot be built or sent)
//   applied                                               a Kestrum row's recovery address
//                                                         ("-": none; one that does not read
//                                                         changes nothing) is stored, then
//                                                         Executed when it came flooded and
//                                                         changed the local account (so the
//                                                         flood goes on), else Answered; a
//                                                         row sent to this server alone (an
//                                                         answer) that changed the account
//                                                         is published from here to every
//                                                         link (publish_account)
//
// The summary's numbers are the account's downloads, uploads, last IPv4 address (as a
// signed 32-bit number), last-seen time and state bits, in that order; the credential is
// the legacy form of the password. Nothing else is answered over the link.

#include <boost/asio/awaitable.hpp>

#include "linked_commands/linked_command_context.hpp"
#include "links/frames/link_frame.hpp"

namespace kestrum {

[[nodiscard]] boost::asio::awaitable<LinkCommandOutcome>
run_linked_account_row(const LinkedCommandContext& context, const LinkCommandOrigin& origin,
                       const LinkFrame& frame);

} // namespace kestrum
