/*
 * Samples a running service in two stages: live_status_sources copies handles out of the service,
 * and live_status_snapshot reads through them, suspending once for the share totals.
 * status_snapshot_factory joins the stages, so each call starts from the handles held at that
 * moment. The summing is left to the builders in network_status_totals.hpp, which take the
 * optional local sample made here.
 */
#include "service/live_status_snapshot.hpp"

#include <utility>

#include "links/link_runtime.hpp"
#include "registry/session_registry.hpp"
#include "runtime/session_runtime.hpp"
#include "service/open_nap_service.hpp"
#include "service/service_link_wiring.hpp"
#include "service/shared/extended_report_rows.hpp"

namespace kestrum {

LiveStatusSources live_status_sources(const OpenNapService& service) {
  LiveStatusSources sources;
  if (const std::shared_ptr<const SessionRuntime>& runtime = service.session_runtime()) {
    sources.registry = runtime->registry;
    sources.level_names = runtime->level_names;
    sources.server_name = runtime->server_name;
  }
  if (const std::shared_ptr<ServiceLinks>& links = service.links()) {
    sources.link_runtime = links->link_runtime;
  }
  sources.peaks = service.activity_history();
  sources.catalogue = service.share_catalogue();
  sources.pool = service.blocking_pool();
  sources.guild = service.guild_service();
  return sources;
}

// The sources are taken by value, so the coroutine itself keeps the handles alive across the
// await.
boost::asio::awaitable<LiveStatusSnapshot> live_status_snapshot(LiveStatusSources sources) {
  LiveStatusSnapshot snapshot;
  const bool users_read = sources.registry != nullptr;
  if (users_read) {
    snapshot.online_users = sources.registry->distinct_user_count();
  }
  if (sources.link_runtime) {
    snapshot.connected_links = sources.link_runtime->connected_link_count();
  }
  const std::optional<ShareVisibleTotals> shares =
      co_await read_local_share_totals(std::move(sources.catalogue), sources.pool);
  std::optional<LocalSample> local;
  if (shares) {
    snapshot.local_totals_present = true;
    // Without a registry online_users is a default 0 and not a count. A sample built from it would
    // look complete to the builders and let them raise peaks.
    if (users_read) {
      // This server's share counts its users as its statistics reply (214) does, which is
      // also what the linked servers receive of it: the console pseudo-session included.
      local = LocalSample{snapshot.online_users, shares->files, shares->bytes};
    }
  }

  // This reads the registry again after the await. Users may have come or gone meanwhile, so the
  // level counts need not add up to online_users.
  snapshot.users_by_level = count_users_by_level(sources.registry.get());
  snapshot.level_names = snapshot_level_names(sources.level_names.get());
  // The named handle keeps the table alive while the builder below works on a raw pointer to it.
  const std::shared_ptr<const LinkStatsTable> stats =
      sources.link_runtime ? sources.link_runtime->link_stats() : nullptr;
  snapshot.linked_network = linked_network_totals(stats.get(), snapshot.connected_links, local,
                                                  sources.peaks.get(), sources.server_name);
  snapshot.guild_network =
      guild_network_totals(sources.guild.get(), local, sources.peaks.get(), sources.server_name);
  co_return snapshot;
}

StatusSnapshotFactory status_snapshot_factory(const OpenNapService& service) {
  return [service]() {
    // The lambda is no coroutine: it gathers the sources as soon as it is called and moves them
    // into the awaitable, which therefore does not depend on the lambda living on.
    LiveStatusSources sources = live_status_sources(service);
    return live_status_snapshot(std::move(sources));
  };
}

} // namespace kestrum
