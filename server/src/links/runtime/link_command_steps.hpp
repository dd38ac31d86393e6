#pragma once

// The short link-registry steps that the link command executor, the channel command
// executor and the user-sync work run: each reaches the link runtime through a weak
// handle (a runtime that is gone gives the step's negative answer), holds the registry
// lock for its lookup or its queueing only, and never waits under it. Everything these
// steps send to other servers travels in an 8003 envelope naming the originating server.
//
//   send_enveloped_to_link        0 queued; 1 not (runtime gone, no route, another
//                                 generation, a session not sending, too large)
//   broadcast_enveloped_to_links  the number of server id routes; 0 when nothing was sent.
//                                 A backup-storage message (8041 to 8049) goes only to
//                                 Kestrum links that relay backup storage
//   relay_then_broadcast          hands a copy of the frame to a bounded queue, waiting
//                                 for room, then broadcast_enveloped_to_links
//   read_link_entry_flag          the backup-relay flag of the origin's synchronized link
//                                 (0 or 1), 2 otherwise
//   link_dialect_of_origin        the dialect byte of the link of that generation; 255 none
//   find_link_by_address          the one synchronized link whose server name is the
//                                 address's host (and port, when given); 2 several. With
//                                 none, the names the address table holds for the address:
//                                 one name gives its synchronized link; 1 none, 2 several
//   broadcast_dialect_variants    one frame per dialect (none: that dialect gets nothing),
//                                 all wrapped first: one that does not fit sends nothing
//
// Thread-safe.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "async/bounded_queue.hpp"
#include "links/registry/link_registry.hpp"

namespace kestrum {

class ServerLinkRuntime;

[[nodiscard]] std::uint8_t send_enveloped_to_link(const std::weak_ptr<ServerLinkRuntime>& runtime,
                                                  const LinkFrame& frame, std::int32_t target,
                                                  std::uint64_t generation);

[[nodiscard]] std::size_t broadcast_enveloped_to_links(const std::weak_ptr<ServerLinkRuntime>& runtime,
                                                       const LinkFrame& frame);

// The queue's copy goes first, so its reader sees the frame no later than the links do;
// the broadcast runs also when the queue has closed (the copy then dropped).
[[nodiscard]] boost::asio::awaitable<std::size_t>
relay_then_broadcast(std::weak_ptr<ServerLinkRuntime> runtime, LinkFrame frame,
                     std::shared_ptr<BoundedQueue<LinkFrame>> queue);

[[nodiscard]] std::uint8_t read_link_entry_flag(const std::weak_ptr<ServerLinkRuntime>& runtime,
                                                std::int32_t origin, std::uint64_t generation);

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

// Whether a dialect takes the message for this origin.
using LinkDialectFilter = std::function<bool(LinkDialect dialect, std::int32_t origin)>;

// Dialects 0 to 3: RozuzUdo24 and RozuzUdo23 take `base`, Vantrel `vantrel`, Kestrum
// `kestrum`. Links whose dialect the filter refuses, or whose frame is none, get nothing;
// the others get theirs, queued when synchronized, held while handshaking or syncing.
// False, nothing sent, when an envelope would not fit.
[[nodiscard]] bool broadcast_dialect_variants(LinkRegistry& registry, std::int32_t origin,
                                              const LinkDialectFilter& filter,
                                              const std::optional<LinkFrame>& base,
                                              const std::optional<LinkFrame>& vantrel,
                                              const std::optional<LinkFrame>& kestrum);

// `frame` to RozuzUdo24 and Kestrum links only.
[[nodiscard]] bool broadcast_to_rozuzudo24_and_kestrum(LinkRegistry& registry, std::int32_t origin,
                                                       const LinkFrame& frame);

} // namespace kestrum
