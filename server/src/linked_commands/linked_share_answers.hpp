#pragma once

// The searches and browses this server runs for a user behind a link (the answering
// side of 200 and 211), each holding one dispatch place while it runs.
//
// A search runs the share catalogue's search worker for the remote requester with at
// most kAnsweredSearchResults results; every result line (201) goes back over the
// origin link as 8018 ("requester" + one space + the 201 payload byte for byte); when the
// worker ends, a send fails, or kAnsweredSearchDeadline passes, this server's part ends
// (LinkSearchDesk::end_own_part: one 8019, now or once the links it was passed to ended).
//
// A browse runs the browse worker for the remote requester; its entries (212) and its end
// (213) go back over the origin link as relayed user messages (8100) addressed to the
// requester. A browse that ends without the worker's 213 (its deadline, a failed send)
// gets "target 0" as its end.
//
// Both run as tasks of the share runtime; the worker reads the catalogue on the
// blocking pool. Results whose owner the requester cannot see follow the worker's rules.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "delivery/user_directory.hpp"
#include "linked_commands/link_search_desk.hpp"
#include "protocol/search_query.hpp"

namespace kestrum {

struct SessionRuntime;

struct RemoteShareAsk {
  std::shared_ptr<const LinkSearchDesk> desk;
  SearchLink origin;
  std::string requester; // as the link message named it
  NetworkUserView view;  // the requester as the origin link reports it
  DispatchPlace place;
};

// False when the tasks could not be started (nothing was sent).
[[nodiscard]] bool start_linked_search_job(const SessionRuntime& runtime, RemoteShareAsk ask,
                                           std::vector<protocol::SearchClause> clauses);
[[nodiscard]] bool start_linked_browse_job(const SessionRuntime& runtime, RemoteShareAsk ask,
                                           std::string target);

// `frame` (a 212, 213 or 404) to `requester` behind `origin`, as an 8100 over that link.
[[nodiscard]] bool send_frame_to_requester(const LinkSearchDesk& desk, const SearchLink& origin,
                                               std::string_view requester, const protocol::Frame& frame);

} // namespace kestrum
