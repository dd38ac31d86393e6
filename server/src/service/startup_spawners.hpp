#pragma once

// Start-up task spawners: how the service start wires its background tasks to the
// queues and watch values it created.
//
// Each spawner takes the receiving end and the handles one task needs and starts the
// task on its own strand of the given executor without keeping a handle: the task ends
// by itself when its queue closes, its watch goes away, or what it serves is gone. The
// tasks hold only weak references to the link runtime and the guild service, so they
// never keep those alive during shutdown. A task that only makes sense with a link
// runtime is not started without one: its queue is closed at once instead, so every
// producer sees the closed queue on its first send (and drops the change).
//
// All spawners run on the service start's task; none waits.

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async/blocking_pool.hpp"
#include "async/set_once_weak.hpp"
#include "async/task_handle.hpp"
#include "async/watch_value.hpp"
#include "guild/guild_service.hpp"
#include "links/link_runtime.hpp"
#include "links/publish/link_user_lifecycle.hpp"
#include "links/queued_point_balance_observer.hpp"
#include "links/registered_account_change.hpp"
#include "links/relay_queue.hpp"
#include "links/store/linked_server_repository.hpp"
#include "observability/operation_event_kind.hpp"
#include "persistence/database/database.hpp"
#include "settings/live_settings_cells.hpp"
#include "settings/open_nap_runtime_settings.hpp"
#include "shares/catalogue/share_storage_state.hpp"

namespace kestrum {

class ChannelRegistry;
class HotlistContext;
class LinkBrowseForwarder;
class UserEgress;

class OnlineRateRecorder;
class PendingSearchTable;

class SessionRegistry;

// The share storage failure handler, always started with a fresh subscription to the
// share storage state (share_storage_state.hpp). At the first change of the state to a
// failure it writes "KESTRUM_SHARE_STORAGE_FAILED error_id=<id> logins=without-shares"
// (the id of the failure kind), records "system.share_storage_failed" with that id
// through `events` (empty: no operation log) and ends: from then on logins proceed
// without shares. It also ends when `shutdown` turns true or either watch goes away.
void spawn_share_storage_failure_handler(boost::asio::any_io_executor executor,
                                         WatchSubscription<ShareStorageState> state,
                                         WatchSubscription<bool> shutdown,
                                         OperationEventRecorder events);

// The expiry of temporary passwords: deletes the pending reissues whose time is up
// (expire_password_reissues) on `pool` at once and then every 900 seconds, ignoring the
// result and any error, until `shutdown` turns true or goes away.
void spawn_password_reissue_expiry(boost::asio::any_io_executor executor, BlockingPool& pool,
                                   Database database, WatchSubscription<bool> shutdown);

// The consent relay (run_link_consent_sync, links/publish/link_consent_sync.hpp), given
// the consumer end of the LinkConsentObserver's queue. Without a link runtime of the
// links/runtime kind the end is released unstarted (closing the queue).
void spawn_link_consent_relay(boost::asio::any_io_executor executor,
                              RelayReceiver<std::string> changes,
                              const std::shared_ptr<LinkRuntime>& link_runtime);

// The points relay (run_link_point_events, service/tasks/link_point_events_task.hpp),
// given the consumer end of the PointBalanceObserver's queue and the linked-server store,
// whose database takes the changes no link carries. Without a link runtime the queue is
// closed and its items dropped, and `repository` is released.
void spawn_link_points_relay(boost::asio::any_io_executor executor,
                             RelayReceiver<PointRelayEvent> events,
                             const std::shared_ptr<LinkRuntime>& link_runtime,
                             std::shared_ptr<const LinkedServerRepository> repository);

// The cells the lifecycle relay reads the channel registry and the hotlist notices from
// (filled later by the service start); null: none.
struct LinkUserLifecycleCells {
  std::shared_ptr<SetOnceWeak<ChannelRegistry>> channels;
  std::shared_ptr<SetOnceWeak<HotlistContext>> hotlist;
  std::shared_ptr<SetOnceWeak<UserEgress>> egress;
  BackupStatusResend backup_status; // empty: no backup statuses sent again
  std::shared_ptr<SetOnceWeak<PendingSearchTable>> searches;
  std::shared_ptr<SetOnceWeak<LinkBrowseForwarder>> browses;
};

// The lifecycle relay (run_link_user_lifecycle, links/publish/link_user_lifecycle.hpp):
// creates the lifecycle queue with `capacity` places, gives a producer end to the link
// runtime when there is one (and fills its two user publishers), installs another in
// `sessions` as the lifecycle sink, and starts the task over the consumer end, always
// (with or without a link runtime). It holds `sessions`, `guild` and the runtime weakly;
// the guild's user directory tells which nicks are also behind a link. It ends once
// every producer end is gone.
void spawn_link_user_lifecycle(boost::asio::any_io_executor executor, std::size_t capacity,
                               SessionRegistry& sessions,
                               const std::shared_ptr<GuildService>& guild,
                               const std::shared_ptr<LinkRuntime>& link_runtime,
                               std::shared_ptr<OnlineRateRecorder> online_rate = nullptr,
                               LinkUserLifecycleCells cells = {});

// The registered-sync relay (run_link_registered_sync, links/publish/
// account_publications.hpp), given the consumer end of the registered-account queue.
// Without a link runtime of the links/runtime kind the end is released unstarted
// (closing the queue).
void spawn_registered_sync_relay(boost::asio::any_io_executor executor,
                                 RelayReceiver<RegisteredAccountChange> changes,
                                 const std::shared_ptr<LinkRuntime>& link_runtime);

} // namespace kestrum
