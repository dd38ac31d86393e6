/*
 * Flattens the link registry into one list of reachable servers, each with a yes or no for the
 * guild, and supplies the bell that tells a reader to rebuild it. The publication flags are copied
 * into a local map first, so the registry is locked only after with_publications has returned.
 */
#include "links/runtime/guild_cluster_feed.hpp"

#include <utility>

#include "async/wake_bell.hpp"
#include "links/runtime/server_link_runtime.hpp"

namespace kestrum {

namespace asio = boost::asio;

std::vector<LinkTopologyRecord>
link_cluster_records(const LinkRegistry& registry,
                     const std::map<std::int32_t, bool>& kestrum_servers) {
  std::vector<LinkTopologyRecord> records;
  const auto& behind = registry.topology().servers_behind();
  for (const auto& [name, session] : registry.sessions()) {
    // Skipping here also leaves out the servers behind this link, since they are looked up only
    // further down.
    if (session.state != LinkSessionState::Synchronized) {
      continue;
    }
    records.push_back(LinkTopologyRecord{name, session.dialect == LinkDialect::Kestrum});
    const auto servers = behind.find(name);
    if (servers == behind.end()) {
      continue;
    }
    for (const auto& [id, server] : servers->second) {
      const auto known = kestrum_servers.find(id);
      // An id missing from the map counts as true: with {7: false}, server 7 gives false and an
      // unlisted server 9 gives true.
      records.push_back(LinkTopologyRecord{server, known == kestrum_servers.end() || known->second});
    }
  }
  return records;
}

std::vector<LinkTopologyRecord> current_link_cluster_records(ServerLinkRuntime& runtime) {
  std::map<std::int32_t, bool> kestrum_servers;
  runtime.with_publications([&kestrum_servers](const ServerPublicationTable& table) {
    for (const ServerPublication& publication : table.publications()) {
      kestrum_servers.emplace(publication.server_id, publication.extension_flag != 0);
    }
  });
  LinkRegistryGuard hold = runtime.registry().lock();
  const LinkRegistry& registry = *hold; // looks only: no change to ring about
  return link_cluster_records(registry, kestrum_servers);
}

std::shared_ptr<WakeBell> link_cluster_trigger(const std::shared_ptr<ServerLinkRuntime>& runtime,
                                               const asio::any_io_executor& executor) {
  auto trigger = std::make_shared<WakeBell>(executor);
  runtime->registry().watch_changes(trigger);
  // The notifier holds the bell weakly, so the table does not keep it alive; once the bell is
  // gone, a change rings nothing.
  runtime->with_publications([weak = std::weak_ptr<WakeBell>(trigger)](ServerPublicationTable& table) {
    table.set_change_notifier([weak] {
      if (const std::shared_ptr<WakeBell> bell = weak.lock()) {
        bell->ring();
      }
    });
  });
  return trigger;
}

} // namespace kestrum
