#pragma once

// The short link-registry steps that the link command executor, the channel command
// executor and the user-sync work run: each reaches the link runtime through a weak
// handle (a runtime that is gone gives the step's negative answer), holds the registry
// lock for its lookup or its queueing only, and never waits under it. Everything these
// steps send to other servers travels in an 8003 envelope naming the originating server.
//
//   broadcast_enveloped_to_links  the number of server id routes; 0 when nothing was sent.
//                                 A backup-storage message (8041 to 8049) goes only to
//                                 Kestrum links that relay backup storage
//   link_dialect_of_origin        the dialect byte of the link of that generation; 255 none
//   find_link_by_address          the one synchronized link whose server name is the
//                                 address's host (and port, when given); 2 several. With
//                                 none, the names the address table holds for the address:
//                                 one name gives its synchronized link; 1 none, 2 several
//
// Thread-safe.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>

#include "links/registry/link_registry.hpp"

namespace kestrum {

class ServerLinkRuntime;

[[nodiscard]] std::size_t broadcast_enveloped_to_links(const std::weak_ptr<ServerLinkRuntime>& runtime,
                                                       const LinkFrame& frame);

[[nodiscard]] std::uint8_t link_dialect_of_origin(const std::weak_ptr<ServerLinkRuntime>& runtime,
                                                  std::uint64_t generation);

struct FoundLink {
  std::int32_t server_id = 0;
  std::uint64_t generation = 0;

  friend bool operator==(const FoundLink&, const FoundLink&) = default;
};

inline constexpr std::uint8_t kLinkAddressNotFound = 1;
inline constexpr std::uint8_t kLinkAddressAmbiguous = 2;

// `address` is host, ":" and port (split_host_port), or a host alone.
[[nodiscard]] std::variant<FoundLink, std::uint8_t>
find_link_by_address(const std::weak_ptr<ServerLinkRuntime>& runtime, std::string_view address);

// One step of the search: the first server id route above `after` (none: from the start)
// that leads to a synchronized link whose own id it is and whose server name is `host`
// (ASCII letters in either case) and, when given, `port`.
[[nodiscard]] std::optional<FoundLink> next_link_matching_address(const LinkRegistry& registry,
                                                                  std::optional<std::int32_t> after,
                                                                  std::string_view host,
                                                                  std::optional<std::uint16_t> port);

} // namespace kestrum
