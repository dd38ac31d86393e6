#pragma once

// Restores. An owner wanting an object back asks for providers (9360)
//   object-key SP limit                        key16, count of at least 1
// and gets, within its payload budget, one ticket per provider it can reach (9361)
//   object-key SP required SP 1800 SP n *( SP ticket SP ( "fragment" / "holder" ) SP
//       ( index / "-" ) SP content SP ipv4 SP port SP reach SP ( key32 / "-" ) )
// holders of a shared object first (a session of another owner's device that shares the
// content now, found by registered holding; else that device as a linked server announced
// it, with the content among its roots), then the devices holding present fragments, in
// index order (the session serving the device here; else the device as a linked server
// announced it serving). Each provider is told with 9362
//   ticket SP 1800 SP content SP reach SP requester-ipv4 SP requester-port SP ( key32 / "-" )
// on its session, or relayed to its linked server (8046 "pc"). Two firewalled peers are
// never paired: a provider without a data port is offered only to a requester with one
// (reach 1). A provider whose session has no outbox (the server's own storage), or a
// linked server's own storage, has reach 2 and no address; the latter is left out while
// the link side answers yes for its link. Entries that would take the reply past the session's payload budget are not
// issued at all.
//
// A second provide of the same session for the object replaces its tickets. Only a
// provide that finds no ticket of the owner for the object adds the object's size to the
// owner's restore tally (one transaction; its failure fails the request and issues
// nothing). Tickets live until the receipt (9363, provide_receipt.hpp), the release of
// the session, or, unread, 1800 s (registry_state.hpp).
//
// Refusals (9339 with the request's tag): 2 no owner, 1 malformed, 5 no such object
// (the object key as tag). Called by the dispatcher under the registry lock.

#include <string_view>

#include "vwb/registry/request_context.hpp"

namespace kestrum {

[[nodiscard]] VwbHandlerResult handle_provide(VwbRequestContext& request, std::string_view payload);

} // namespace kestrum
