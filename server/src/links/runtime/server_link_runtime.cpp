#include "links/runtime/server_link_runtime.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "async/task_handle.hpp"
#include "core/diagnostic_line.hpp"
#include "delivery/directory/network_user_directory.hpp"
#include "encoding/unicode_case.hpp"
#include "links/store/link_settings_store.hpp"
#include "links/store/linked_server_repository.hpp"

namespace kestrum {

namespace asio = boost::asio;

namespace {

void report_user_sync_degraded(std::string_view error_id) {
  DiagnosticLine("KESTRUM_SERVER_LINK_USER_SYNC_DEGRADED").field("error_id", error_id).emit();
}

} // namespace

ServerLinkRuntime::ServerLinkRuntime(ServerLinkRuntimeParts parts)
    : executor_(std::move(parts.executor)), pool_(parts.pool), identity_(std::move(parts.identity)),
      settings_(std::move(parts.settings)), store_(std::move(parts.store)),
      endpoint_(std::move(parts.endpoint)), passwords_(std::move(parts.passwords)),
      tls_(std::move(parts.tls)), registered_sync_(std::move(parts.registered_sync)),
      inbound_(std::move(parts.inbound)), command_handler_(std::move(parts.command_handler)),
      registry_(std::make_shared<SharedLinkRegistry>(std::move(parts.registry))) {
  auto guard = registry_->lock();
  guard->topology() = std::move(parts.topology);
}

LinkRuntimeSettings ServerLinkRuntime::settings() const {
  if (store_ && store_->settings() && store_->settings()->watch()) {
    return store_->settings()->watch()->get();
  }
  return settings_;
}

// ---- Runtime services --------------------------------------------------------------------

void ServerLinkRuntime::install_self_handle(const std::shared_ptr<ServerLinkRuntime>& self) {
  (void)self_.set(self);
}

void ServerLinkRuntime::register_lifecycle_producer(LifecycleProducer events) {
  const std::lock_guard lock(lifecycle_mutex_);
  if (!lifecycle_ && !lifecycle_released_) {
    lifecycle_.emplace(std::move(events));
  }
  // A second producer end leaves here and is destroyed: when it was the last, the
  // relay sees the end of its queue.
}

void ServerLinkRuntime::release_lifecycle_producer() {
  std::optional<LifecycleProducer> released;
  {
    const std::lock_guard lock(lifecycle_mutex_);
    released.swap(lifecycle_);
    lifecycle_released_ = true;
  }
}

std::optional<LifecycleProducer> ServerLinkRuntime::lifecycle_producer() const {
  const std::lock_guard lock(lifecycle_mutex_);
  return lifecycle_;
}

bool ServerLinkRuntime::has_lifecycle_producer() const {
  const std::lock_guard lock(lifecycle_mutex_);
  return lifecycle_.has_value();
}

void ServerLinkRuntime::set_supervisor_parts(LinkSupervisorParts parts) {
  const std::lock_guard lock(seams_mutex_);
  supervisor_parts_ = std::move(parts);
}

std::optional<LinkSupervisorParts> ServerLinkRuntime::supervisor_parts() {
  const std::lock_guard lock(seams_mutex_);
  return supervisor_parts_;
}

void ServerLinkRuntime::set_on_demand_link_runner(OnDemandLinkRunner runner) {
  const std::lock_guard lock(seams_mutex_);
  on_demand_ = std::move(runner);
}

void ServerLinkRuntime::set_user_publishers(LinkUserPublisher update, LinkUserPublisher sync) {
  const std::lock_guard lock(seams_mutex_);
  publish_update_ = std::move(update);
  publish_sync_ = std::move(sync);
}

void ServerLinkRuntime::set_registered_merge_runner(RegisteredMergeRunner merge) {
  const std::lock_guard lock(seams_mutex_);
  registered_merge_ = std::move(merge);
}

RegisteredMergeRunner ServerLinkRuntime::registered_merge_runner() const {
  const std::lock_guard lock(seams_mutex_);
  return registered_merge_;
}

void ServerLinkRuntime::install_backup_exchange(std::shared_ptr<LinkBackupExchange> exchange) {
  const std::lock_guard lock(seams_mutex_);
  if (!backup_exchange_) {
    backup_exchange_ = std::move(exchange);
  }
}

std::shared_ptr<LinkBackupExchange> ServerLinkRuntime::backup_exchange() const {
  const std::lock_guard lock(seams_mutex_);
  return backup_exchange_;
}

std::optional<std::int32_t> ServerLinkRuntime::own_server_id() const {
  if (!identity_) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(identity_->link_number());
}

std::uint64_t ServerLinkRuntime::next_generation() {
  std::uint64_t current = generations_.load();
  std::uint64_t next = 0;
  do {
    next = current == std::numeric_limits<std::uint64_t>::max() ? current : current + 1;
  } while (!generations_.compare_exchange_weak(current, next));
  return next;
}

bool ServerLinkRuntime::update_pending(std::string_view user_name) const {
  const std::string key = encoding::unicode_lowercase(user_name);
  const std::lock_guard lock(pending_mutex_);
  return pending_user_updates_.contains(key);
}

std::uint64_t ServerLinkRuntime::connected_link_count() const {
  auto guard = registry_->lock();
  std::uint64_t count = 0;
  for (const auto& [name, session] : guard->sessions()) {
    if (session.state != LinkSessionState::Closed) {
      ++count;
    }
  }
  return count;
}

std::shared_ptr<const LinkStatsTable> ServerLinkRuntime::link_stats() const {
  auto table = std::make_shared<LinkStatsTable>();
  const std::shared_ptr<NetworkUserDirectory> directory =
      inbound_ ? inbound_->handles().network_users : nullptr;
  if (!directory) {
    return table;
  }
  // What each linked server published last (its statistics message, 214), as the links
  // recorded it; every entry stands for the one server that published it.
  for (LinkedServerStatistics& server : directory->linked_server_statistics()) {
    table->record(static_cast<std::uint32_t>(server.link_slot),
                  LinkStats{.generation = static_cast<std::uint64_t>(server.stats.link_id),
                            .bytes = static_cast<std::int64_t>(std::min<std::uint64_t>(
                                server.stats.bytes, std::numeric_limits<std::int64_t>::max())),
                            .users = server.stats.users,
                            .files = server.stats.files,
                            .servers = 1,
                            .name = std::move(server.name)});
  }
  return table;
}

// ---- Ops 0 and 1: the user update queue ------------------------------------------------

void ServerLinkRuntime::forget_pending(const std::string& key) {
  const std::lock_guard lock(pending_mutex_);
  pending_user_updates_.erase(key);
}

void ServerLinkRuntime::queue_link_user_update(std::string user_name) {
  const std::string key = encoding::unicode_lowercase(user_name);
  {
    const std::lock_guard lock(pending_mutex_);
    if (!pending_user_updates_.insert(key).second) {
      return; // the queued update reads the user's state when it runs
    }
  }
  if (!self() || !executor_) {
    forget_pending(key);
    report_user_sync_degraded("user-update-queue");
    return;
  }
  spawn_user_task(std::move(user_name), true);
}

void ServerLinkRuntime::queue_link_user_sync(std::string user_name) {
  if (!self() || !executor_) {
    report_user_sync_degraded("user-sync-queue");
    return;
  }
  spawn_user_task(std::move(user_name), false);
}

void ServerLinkRuntime::spawn_user_task(std::string user_name, bool update) {
  LinkUserPublisher publish;
  {
    const std::lock_guard lock(seams_mutex_);
    publish = update ? publish_update_ : publish_sync_;
  }
  auto task = [](std::shared_ptr<ServerLinkRuntime> runtime, std::string name, bool is_update,
                 LinkUserPublisher publisher) -> asio::awaitable<void> {
    auto work = [runtime, name, is_update, publisher]() -> asio::awaitable<bool> {
      if (is_update) {
        // A change made from here on queues an update of its own.
        runtime->forget_pending(encoding::unicode_lowercase(name));
      }
      if (!publisher) {
        co_return true;
      }
      co_return co_await publisher(runtime, name);
    };
    const bool published = co_await runtime->hand_off_link_work(std::move(work));
    if (!published) {
      report_user_sync_degraded(is_update ? "user-update-unpublished" : "user-sync-unpublished");
    }
  };
  (void)spawn_task(executor_, update ? "link-user-update" : "link-user-sync",
                   task(self(), std::move(user_name), update, std::move(publish)));
}

// ---- Op 4 and the snapshots (ops 5 to 9, 19) ---------------------------------------------

asio::awaitable<std::vector<std::string>> ServerLinkRuntime::console_user_names() {
  std::vector<std::string> names;
  for (const ServerPublication& publication :
       with_publications([](ServerPublicationTable& table) { return table.publications(); })) {
    if (!publication.attached_nick.empty()) {
      names.push_back(encoding::unicode_lowercase(publication.attached_nick));
    }
  }
  co_return names;
}

asio::awaitable<std::vector<PublicationRow>> ServerLinkRuntime::linked_server_rows() {
  co_return with_publications(
      [](ServerPublicationTable& table) { return table.server_publication_rows(); });
}

asio::awaitable<std::vector<NickAttachedPublication>> ServerLinkRuntime::console_attached_users() {
  std::vector<NickAttachedPublication> consoles;
  for (ServerPublication& publication :
       with_publications([](ServerPublicationTable& table) { return table.publications(); })) {
    if (!publication.attached_nick.empty()) {
      consoles.push_back(NickAttachedPublication{std::move(publication.attached_nick),
                                         std::move(publication.host),
                                         std::move(publication.second_text)});
    }
  }
  co_return consoles;
}

asio::awaitable<std::vector<std::pair<std::string, std::uint64_t>>>
ServerLinkRuntime::linked_server_activity() {
  std::vector<std::pair<std::string, std::uint64_t>> activity;
  {
    // The table first, then the registry: the one lock order of the runtime.
    const std::lock_guard lock(publications_mutex_);
    auto guard = registry_->lock();
    for (const std::string& host : publications_.primary_hosts()) {
      activity.emplace_back(host, guard->activity_millis(host));
    }
  }
  co_return activity;
}

asio::awaitable<std::vector<LinkRef>> ServerLinkRuntime::link_targets() {
  std::vector<LinkRef> targets;
  {
    auto guard = registry_->lock();
    const LinkTopology& topology = guard->topology();
    for (const auto& [id, neighbour] : topology.id_routes()) {
      const LinkSession* session = guard->session(neighbour);
      if (session != nullptr && session->state == LinkSessionState::Synchronized &&
          topology.is_own_id_of(neighbour, id)) {
        targets.push_back(LinkRef{id, session->generation});
      }
    }
  }
  co_return targets;
}

} // namespace kestrum
