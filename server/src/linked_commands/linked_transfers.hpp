#pragma once

// Transfer requests (203, 500, 608, 609), direct browse (640, 641) and queue-limit
// reports (619) that a user behind a link sent: "sender-nick client-payload".
//
// The sender is verified first: a broadcast ends NotExecuted; a payload the type's
// linked decoder refuses, a nick that does not decode and a nick the directory does not
// know end Dropped; an entry spelt otherwise, or one seen through another running link,
// NotExecuted; an entry of an earlier generation of this link (or of a link that is no
// longer running) Dropped. Then the local relay runs with the sender as a user behind
// the link (its level, address and data port as the directory holds them); what it
// builds for the sender is dropped, as the sender's failure replies travel to it by
// themselves:
//   transfers     both texts must decode (a Leech's 203 excepted), else Dropped; the
//                 request goes on as deliver_transfer_request takes it: Executed, or
//                 Dropped when the channel memberships could not be read
//   direct browse a target that does not decode: Executed, nothing sent; otherwise
//                 relay_direct_browse_of (a target behind a further link is not passed
//                 on): Executed
//   queue limit   requester or file that does not decode: Executed; terminals here of
//                 which none took it: Dropped; otherwise (also when a guild peer was
//                 offered it, or nobody): Executed
//
// The references must outlive the awaited call.

#include <boost/asio/awaitable.hpp>

#include "linked_commands/linked_command_context.hpp"
#include "links/frames/link_frame.hpp"

namespace kestrum {

[[nodiscard]] boost::asio::awaitable<LinkCommandOutcome>
run_linked_transfer(const LinkedCommandContext& context, const LinkCommandOrigin& origin,
                    const LinkFrame& frame);

[[nodiscard]] boost::asio::awaitable<LinkCommandOutcome>
run_linked_direct_browse(const LinkedCommandContext& context, const LinkCommandOrigin& origin,
                         const LinkFrame& frame);

[[nodiscard]] boost::asio::awaitable<LinkCommandOutcome>
run_linked_queue_limit(const LinkedCommandContext& context, const LinkCommandOrigin& origin,
                       const LinkFrame& frame);

} // namespace kestrum
