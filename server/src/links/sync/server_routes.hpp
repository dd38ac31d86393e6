#pragma once

// What links report about the servers behind them, and the initial-sync budget: the
// inbound sink's sync_budget, apply_server_stats, set_route_alias, record_route and
// user_on_link. Routes and statistics live in the network user directory under the server
// handle, each with the link id it was recorded through. Statistics and aliases change
// only through that link (apply_server_stats and set_route_alias refuse another); a route
// record replaces whatever the handle had, also another link's route: a server that moved
// is now reached through the link that reports it. Thread-safe (the directory's lock);
// nothing here blocks.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "delivery/directory/network_user_directory.hpp"
#include "links/store/link_runtime_settings.hpp"
#include "links/sync/link_sink_error.hpp"

namespace kestrum {

// How much a peer may send in its initial sync, and the link settings the receive loop
// reads with it.
struct SyncBudget {
  std::uint64_t unit = 0;  // bytes
  std::uint64_t total = 0; // bytes
  bool sync_bans = false;
  bool sync_registered = false;
  bool sync_blocks = false;

  friend bool operator==(const SyncBudget&, const SyncBudget&) = default;
};

// The most bytes a peer's initial sync may send before its 214, whatever its budget: the
// receive loop closes a sync past it, and the read-ahead during this side's sync stops
// there.
inline constexpr std::uint64_t kLinkSyncByteCap = std::uint64_t{64} * 1024 * 1024;

// For a server admitting `session_capacity` client sessions and frames of
// `frame_payload_limit` bytes: unit = 4096 + 4 x min(capacity, 65535) (4100 for 0), total
// = unit x (limit + 4), saturating at the largest u64.
[[nodiscard]] SyncBudget sync_budget(std::uint64_t session_capacity,
                                     std::uint64_t frame_payload_limit,
                                     const LinkRuntimeSettings& settings);

// Slot 15: the statistics a linked server published (a figure that did not read is
// absent and keeps what the entry held; their `reset` is not read). `create` starts the
// handle's entry afresh for the link; otherwise the entry
// is started for the link when the handle has none, and refused when it belongs to
// another link. Only the peer's own figures close its sync: a server further along
// behind the peer first reports with a plain 214, which starts its entry. A negative figure is refused, keeping
// the old ones.
[[nodiscard]] std::expected<void, LinkSinkError>
apply_server_stats(NetworkUserDirectory& directory, std::int32_t server, std::int64_t link_id,
                   LinkStatisticsUpdate stats, bool create);
// Slot 16: the route must exist and belong to the link; an equal alias changes nothing.
[[nodiscard]] std::expected<void, LinkSinkError>
set_route_alias(NetworkUserDirectory& directory, std::int32_t server, std::int64_t link_id,
                std::string alias);
// Slot 17: records (or replaces) the route of the handle with its flags word.
void record_route(NetworkUserDirectory& directory, std::int32_t server, std::int64_t link_id,
                  std::string name, std::string alias, std::uint32_t flags);
// Slot 21: whether the nick has an entry that arrived through the link.
[[nodiscard]] bool user_on_link(const NetworkUserDirectory& directory, std::string_view nick,
                                std::int64_t link_id);

} // namespace kestrum
