#include "links/runtime/guild_cluster_feed.hpp"

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "async/wake_bell.hpp"
#include "guild/guild_service.hpp"
#include "links/runtime/server_link_runtime.hpp"

namespace kestrum {

namespace asio = boost::asio;

std::vector<LinkTopologyRecord>
link_cluster_records(const LinkRegistry& registry,
                     const std::map<std::int32_t, bool>& kestrum_servers) {
  std::vector<LinkTopologyRecord> records;
  const auto& behind = registry.topology().servers_behind();
  for (const auto& [name, session] : registry.sessions()) {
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

asio::awaitable<void> run_guild_cluster_feed(std::shared_ptr<WakeBell> changes,
                                             std::weak_ptr<ServerLinkRuntime> runtime,
                                             std::weak_ptr<GuildService> guild) {
  for (;;) {
    // A ring from here on stands for a change this pass may not see: one more pass.
    (void)changes->take_pending();
    {
      const std::shared_ptr<ServerLinkRuntime> links = runtime.lock();
      const std::shared_ptr<GuildService> service = guild.lock();
      if (!links || !service) {
        co_return;
      }
      service->apply_cluster_view(compute_cluster_view(current_link_cluster_records(*links)));
    }
    co_await changes->wait();
  }
}

void start_guild_cluster_feed(const std::shared_ptr<ServerLinkRuntime>& runtime,
                              const std::shared_ptr<GuildService>& guild) {
  if (!runtime || !guild) {
    return;
  }
  auto changes = std::make_shared<WakeBell>(runtime->executor());
  runtime->registry().watch_changes(changes);
  runtime->with_publications([weak = std::weak_ptr<WakeBell>(changes)](ServerPublicationTable& table) {
    table.set_change_notifier([weak] {
      if (const std::shared_ptr<WakeBell> bell = weak.lock()) {
        bell->ring();
      }
    });
  });
  auto task = run_guild_cluster_feed(changes, runtime, guild);
  asio::co_spawn(runtime->executor(), std::move(task), asio::detached);
}

} // namespace kestrum
