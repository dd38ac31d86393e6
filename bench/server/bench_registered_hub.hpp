#pragma once

// A hub's link runtime over a real database, for the benchmarks of what registered users
// send to the links: the linked-server store and the registered-account sink, which reads
// the sessions of `sessions` on `pool`. No neighbour yet: a bench adds its own.

#include <memory>
#include <utility>

#include <boost/asio/io_context.hpp>

#include "async/blocking_pool.hpp"
#include "bench/server/bench_link_peers.hpp"
#include "links/link_event_sinks.hpp"
#include "links/local_link_identity.hpp"
#include "links/runtime/server_link_runtime.hpp"
#include "links/store/link_settings_store.hpp"
#include "links/store/linked_server_repository.hpp"
#include "persistence/database/database.hpp"
#include "protocol/frames/frame.hpp"
#include "registry/session_registry.hpp"

namespace kestrum::bench {

// The link runtime of "hub.example" (server id 7) on `io`.
inline std::shared_ptr<ServerLinkRuntime> registered_hub_runtime(boost::asio::io_context& io,
                                                                 BlockingPool& pool,
                                                                 const Database& database,
                                                                 std::shared_ptr<SessionRegistry> sessions) {
  const LocalLinkIdentity identity =
      LocalLinkIdentity::create(kLinkSoftwareText, kLinkNetworkBuild, 7, "hub.example", "").value();
  auto repository = std::make_shared<const LinkedServerRepository>(
      database, std::make_shared<const LinkSettingsStore>(database));
  LinkSinkHandles handles;
  handles.sessions = std::move(sessions);
  handles.pool = &pool;
  handles.database = database;
  ServerLinkRuntimeParts parts;
  parts.pool = &pool;
  parts.identity = identity;
  parts.store = repository;
  parts.passwords = repository;
  parts.registered_sync =
      std::make_shared<RegisteredSyncSink>(repository, handles, LinkRuntimeSettings{}, identity);
  return started_link_runtime(io, 7, std::move(parts));
}

} // namespace kestrum::bench
