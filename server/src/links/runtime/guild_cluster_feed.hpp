#pragma once

// The guild's view of the local link cluster, taken from the links: at start and after
// every change of the link registry or of the publication table (link_cluster_trigger),
// the guild's cluster refresh reads the servers reached over classic links.
//
// The records, in order: each directly linked (synchronized) server, by name, followed by
// the servers announced behind it, by id. A direct link can join a guild when it runs the
// Kestrum dialect; a server behind it when its publication carries the Kestrum extension
// flag, or when no publication of it is known yet (nothing says it cannot; the
// publication's arrival is a change of its own and brings the next pass).
//
// Thread-safe as the registry is.

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "guild/guild_cluster_view.hpp"
#include "links/registry/link_registry.hpp"

namespace kestrum {

class ServerLinkRuntime;
class WakeBell;

// `kestrum_servers`: whether each server id with a publication carries the extension flag.
[[nodiscard]] std::vector<LinkTopologyRecord>
link_cluster_records(const LinkRegistry& registry,
                     const std::map<std::int32_t, bool>& kestrum_servers);

// `link_cluster_records` of `runtime` now: the publication table read first, then the
// registry (the runtime's lock order).
[[nodiscard]] std::vector<LinkTopologyRecord> current_link_cluster_records(ServerLinkRuntime& runtime);

// The guild's cluster trigger: a bell on `executor` that rings on every change of
// `runtime`'s link registry and of its publication table. The guild's cluster refresh
// (start_guild_cluster_tasks) waits on it and recomputes its view from
// current_link_cluster_records after each ring.
[[nodiscard]] std::shared_ptr<WakeBell> link_cluster_trigger(const std::shared_ptr<ServerLinkRuntime>& runtime,
                                                             const boost::asio::any_io_executor& executor);

} // namespace kestrum
