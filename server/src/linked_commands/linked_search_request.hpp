#pragma once

// A search that a linked server flooded here (200, "requester query"): answered from
// this server's share catalogue for the remote requester, and passed on to the other
// links. Every request that is taken gets exactly one 8019 for the requester from this
// server over its origin link, whether it ran, was refused or could not run.
//
// Passing on: when there are further synchronized links, the search gets a relayed entry
// (LinkSearchDesk::open_relayed, one dispatch place) and the outcome Executed lets the
// receive loop pass it on; the links it went to answer here, their 8018s go on to the
// origin and the one 8019 follows when this server's part and theirs have ended. With
// no place free the search is answered here only (Answered, not passed on).
//
// Steps, in order ("end" = this server's part ends with no results):
//   payload empty or beginning with a space: "KESTRUM_LINK_SEARCH_DROPPED
//     error_id=invalid-request-payload", dropped; a requester that is not UTF-8:
//     "...=invalid-requester-encoding", dropped
//   the link search gate refuses the origin, or remote searches are off: end
//   no query (no space): end
//   the requester unknown under the origin link: end; known through another link or
//     generation: "...=requester-route-mismatch", end
//   a Leech: end; sharing paused: 404 with protocol text 271, then end
//   the points share gate (points on, searchBlock's shareCount on, fewer files than
//     that and below Moderator; a registered account whose nick state is set passes,
//     a failing look-up passes, no account is refused): 404 with protocol text 17
//     ("<server> Remote search denied: insufficient shared files (n/m)"), then end
//   no dispatch place: "KESTRUM_LINK_SEARCH_DEGRADED error_id=dispatch-queue-full", end
//   a query that does not parse or has no searchable word (over 64 words or 1,024
//     bytes included): end; otherwise the search runs (linked_share_answers.hpp) and,
//     when guild peers agreed on search, goes to them too (linked_guild_share.hpp);
//     together they send at most the default results, and no more than 1,000.
// Errors and ends travel over the origin link only; nothing is sent for a dropped
// request.

#include <boost/asio/awaitable.hpp>

#include "linked_commands/linked_command_context.hpp"
#include "links/frames/link_frame.hpp"

namespace kestrum {

[[nodiscard]] boost::asio::awaitable<LinkCommandOutcome>
run_linked_search_request(const LinkedCommandContext& context, const LinkCommandOrigin& origin,
                          const LinkFrame& frame);

} // namespace kestrum
