#pragma once

// The short link-registry steps that the link command executor, the channel command
// executor and the user-sync work run: each reaches the link runtime through a weak
// handle (a runtime that is gone gives the step's negative answer), holds the registry
// lock for its lookup or its queueing only, and never waits under it. Everything these
// steps send to other servers travels in an 8003 envelope naming the originating server.
//
//   broadcast_enveloped_to_links  the number of server id routes; 0 when nothing was sent.
//                                 Each link gets its dialect's form (a ban naming an
//                                 address none of another dialect); a backup-storage
//                                 message (8041 to 8049) goes only to Kestrum links that
//                                 relay backup storage
//   link_dialect_of_origin        the dialect byte of the link of that generation; 255 none
//
// Thread-safe.

#include <cstdint>
#include <memory>

#include "links/registry/link_registry.hpp"

namespace kestrum {

class ServerLinkRuntime;

[[nodiscard]] std::size_t broadcast_enveloped_to_links(const std::weak_ptr<ServerLinkRuntime>& runtime,
                                                       const LinkFrame& frame);

[[nodiscard]] std::uint8_t link_dialect_of_origin(const std::weak_ptr<ServerLinkRuntime>& runtime,
                                                  std::uint64_t generation);

} // namespace kestrum
