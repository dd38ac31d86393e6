#pragma once

// The two link-registry answers that searches and browses of local users need:
//
//   broadcast_linked_share_query   the query in its 8003 envelope from this server for
//                                  every live link, with the servers the registry knew
//                                  behind those links when it left (each with the
//                                  generation of the link it is reached over); none
//                                  without this server's link identity (the lock is not
//                                  taken then) or when the registry answers none. Nothing
//                                  is sent here: the caller queues the deliveries.
//   check_linked_server_reachable  whether a server that has not answered yet still can
//                                  (LinkRegistry::server_reachable at `now`)
//
// Each holds the registry lock for its one registry call. Thread-safe.

#include <chrono>
#include <cstdint>
#include <optional>

#include "links/registry/link_registry.hpp"

namespace kestrum {

class ServerLinkRuntime;

[[nodiscard]] std::optional<LinkQueryBroadcast> broadcast_linked_share_query(ServerLinkRuntime& hub,
                                                                             const LinkFrame& query);

[[nodiscard]] bool check_linked_server_reachable(
    ServerLinkRuntime& hub, std::int32_t handle,
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

} // namespace kestrum
