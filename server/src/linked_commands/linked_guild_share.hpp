#pragma once

// The guild's parts of the searches and browses this server answers for users behind
// links.
//
// ask_guild_for_linked_search: when a guild peer agreed on search, a search answered here
// for a user behind a link also goes to every such peer, each request one part of the
// AnsweredSearch. A peer's results go back as 8018, naming their owner by the visible
// name this server gives that guild user (a user without one is left out), within the
// search's cap; the peer's end, or the end of its session, ends its part. At the desk's
// guild deadline the requests still open are withdrawn (9043) and their parts end.
// A query that is no valid UTF-8 goes to no peer.
//
// browse_guild_user_for_link: a browse from a link of a user whom a guild peer hosts is
// asked of that peer, with the remote browse maximum as its limit (unlimited when off);
// its entries (212) and its one end (213 "name 0": the address of a guild user is not
// known here) go back to the requester over the origin link as relayed user messages,
// as the catalogue's browse answers do. A peer that cannot be asked gives the end at
// once.
//
// Nothing here waits; the deadlines run as tasks of the desk.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "linked_commands/linked_share_answers.hpp"

namespace kestrum {

struct SessionRuntime;

// The number of guild peers asked.
std::size_t ask_guild_for_linked_search(const SessionRuntime& runtime, const std::shared_ptr<AnsweredSearch>& answer,
                                        std::string_view query, std::uint64_t limit);

// False when the target is no guild user (nothing was sent).
[[nodiscard]] bool browse_guild_user_for_link(const SessionRuntime& runtime,
                                              const std::shared_ptr<LinkSearchDesk>& desk,
                                              const LinkRef& origin, const std::string& requester,
                                              const std::string& target);

} // namespace kestrum
