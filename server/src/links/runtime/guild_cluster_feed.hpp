#pragma once

// The guild's view of the local link cluster, fed from the links: at start and after
// every change of the link registry or of the publication table, the servers reached over
// classic links go to GuildService::apply_cluster_view (which does nothing while the view
// stays the same).
//
// The records, in order: each directly linked (synchronized) server, by name, followed by
// the servers announced behind it, by id. A direct link can join a guild when it runs the
// Kestrum dialect; a server behind it when its publication carries the Kestrum extension
// flag, or when no publication of it is known yet (nothing says it cannot; the
// publication's arrival is a change of its own and brings the next pass).
//
// The feed ends once the link runtime (its registry) or the guild service is gone.
// Thread-safe as the registry and the guild are.

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "guild/guild_cluster_view.hpp"
#include "links/registry/link_registry.hpp"

namespace kestrum {

class GuildService;
class ServerLinkRuntime;
class WakeBell;

// `kestrum_servers`: whether each server id with a publication carries the extension flag.
[[nodiscard]] std::vector<LinkTopologyRecord>
link_cluster_records(const LinkRegistry& registry,
                     const std::map<std::int32_t, bool>& kestrum_servers);

// `link_cluster_records` of `runtime` now: the publication table read first, then the
// registry (the runtime's lock order).
[[nodiscard]] std::vector<LinkTopologyRecord> current_link_cluster_records(ServerLinkRuntime& runtime);

// `changes` must ring on the registry's and the publication table's changes.
[[nodiscard]] boost::asio::awaitable<void> run_guild_cluster_feed(std::shared_ptr<WakeBell> changes,
                                                                  std::weak_ptr<ServerLinkRuntime> runtime,
                                                                  std::weak_ptr<GuildService> guild);

// Hooks a bell to `runtime`'s changes and starts the feed on its executor.
void start_guild_cluster_feed(const std::shared_ptr<ServerLinkRuntime>& runtime,
                              const std::shared_ptr<GuildService>& guild);

} // namespace kestrum
