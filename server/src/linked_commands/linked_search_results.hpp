#pragma once

// The answers of linked servers to searches that went out over links: results (8018,
// "requester result": one search result in the layout of a client's 201) and ends
// (8019, "requester"). The requester nick is matched after lower-casing.
//
// For a search of a local client (the pending-search table), a result goes to every
// search of that nick that still awaits the link it came over (same generation), in
// the requester's text encoding written strictly (a result the encoding cannot hold is
// skipped for that requester) and within the search's result limit; an end ends the
// link's part of the first such search. Results after the link's end, from a link of
// another generation, or for nobody waiting are dropped silently.
//
// For a search this server passed on (relayed_search_table.hpp), a result from a link
// it was passed to goes on unchanged to the search's source; an end ends that link's
// part, and the source gets the one 8019 once every part has ended.
//
// Payloads that do not read (only spaces, no requester, a requester that is not UTF-8)
// are dropped silently. Always Executed.

#include <boost/asio/awaitable.hpp>

#include "linked_commands/linked_command_context.hpp"
#include "links/frames/link_frame.hpp"

namespace kestrum {

[[nodiscard]] boost::asio::awaitable<LinkCommandOutcome>
run_linked_search_answer(const LinkedCommandContext& context, const LinkCommandOrigin& origin,
                         const LinkFrame& frame);

} // namespace kestrum
