/*
 * Spawns the background tasks that the service starts once and then leaves to run. Two of them end
 * with a shutdown watch: one reports a share storage failure, the other expires password reissues
 * periodically. The others drain queues towards the server links, and the relays close their queue
 * when there is no suitable link runtime. The user lifecycle spawner also connects the session
 * registry to its queue, and does so with or without links.
 */
#include "service/startup_spawners.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <variant>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/race.hpp"
#include "core/diagnostic_line.hpp"
#include "core/unix_time.hpp"
#include "delivery/directory/user_directory.hpp"
#include "links/lifecycle_queue.hpp"
#include "links/publish/account_publications.hpp"
#include "links/publish/link_consent_sync.hpp"
#include "links/publish/link_user_lifecycle.hpp"
#include "links/publish/user_publications.hpp"
#include "links/runtime/server_link_runtime.hpp"
#include "persistence/accounts/password_reissue.hpp"
#include "points/online_rate_recorder.hpp"
#include "registry/session_registry.hpp"
#include "service/tasks/link_point_events_task.hpp"
#include "service/tasks/task_timer.hpp"

namespace kestrum {

namespace asio = boost::asio;

namespace {

// Reports one failure and ends, so a later change of the state is not reported again. The
// parameters are taken by value because the coroutine outlives the call that created it.
asio::awaitable<void> run_share_storage_failure_handler(WatchSubscription<ShareStorageState> state,
                                                       WatchSubscription<bool> shutdown,
                                                       OperationEventRecorder events) {
  for (;;) {
    const bool changed = co_await changed_before_stop(state, shutdown);
    if (!changed) {
      co_return;
    }
    const ShareStorageState current = state.current();
    // A change can also leave the state empty; that is no failure, and the loop waits for the next
    // one.
    if (current) {
      DiagnosticLine("KESTRUM_SHARE_STORAGE_FAILED")
          .field("error_id", share_storage_error_id(*current))
          .field("logins", "without-shares")
          .emit();
      record_operation_event(events,
                             SystemShareStorageFailed{std::string(share_storage_error_id(*current))});
      co_return;
    }
  }
}

// Makes its first pass right after start and further ones a period apart. The result of a pass is
// ignored, so a failed one is simply followed by the next.
asio::awaitable<void> run_password_reissue_expiry(BlockingPool& pool, Database database,
                                                  WatchSubscription<bool> shutdown) {
  using namespace kestrum::race_operators;
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    // Checked before each pass, so a shutdown that was already signalled at start, or that woke
    // the wait below, prevents another pass.
    if (shutdown.current()) {
      co_return;
    }
    // The clock value is unsigned; without the clamp a value above the signed maximum would turn
    // negative in the cast. An unreadable clock gives 0.
    const std::int64_t now = static_cast<std::int64_t>(
        std::min<std::uint64_t>(unix_now().value_or(0), std::numeric_limits<std::int64_t>::max()));
    // A named job: g++ 12 destroys a capturing lambda built inside co_await twice.
    auto job = [database, now] { return expire_password_reissues(database, now); };
    (void)co_await pool.run(std::move(job));
    // Created after the pass has finished, so the period runs from the end of one pass to the
    // start of the next and passes never overlap.
    asio::steady_timer period(executor, std::chrono::seconds(kReissueExpiryPeriodSecs));
    const auto woken = co_await (period.async_wait(asio::use_awaitable) || shutdown.changed());
    // Index 1 means the shutdown watch woke first. A false result ends the task at once, while a
    // true one returns to the top, where the current value decides.
    if (woken.index() == 1 && !std::get<1>(woken)) {
      co_return;
    }
  }
}

} // namespace

void spawn_share_storage_failure_handler(asio::any_io_executor executor,
                                         WatchSubscription<ShareStorageState> state,
                                         WatchSubscription<bool> shutdown,
                                         OperationEventRecorder events) {
  auto task =
      run_share_storage_failure_handler(std::move(state), std::move(shutdown), std::move(events));
  (void)spawn_task(std::move(executor), "share-storage-failure-handler", std::move(task));
}

// The pool is held by reference for the whole life of the task and must outlive it; the database
// handle is moved in.
void spawn_password_reissue_expiry(asio::any_io_executor executor, BlockingPool& pool,
                                   Database database, WatchSubscription<bool> shutdown) {
  auto task = run_password_reissue_expiry(pool, std::move(database), std::move(shutdown));
  (void)spawn_task(std::move(executor), "password-reissue-expiry", std::move(task));
}

namespace {

// Spawns `relay` over `changes` when the links are the real link runtime; otherwise
// closes the queue, so its producers stop at once instead of filling it.
template <class Item, class Relay>
void spawn_link_relay(asio::any_io_executor executor, RelayReceiver<Item> changes,
                      const std::shared_ptr<LinkRuntime>& link_runtime, const char* name, Relay relay) {
  // The cast yields null both for a missing runtime and for one of another type, so the two cases
  // close the queue alike.
  const auto links = std::dynamic_pointer_cast<ServerLinkRuntime>(link_runtime);
  if (!links) {
    changes.close();
    return;
  }
  // The relay gets a weak pointer, so a queue that is still open does not keep the link runtime
  // alive.
  std::weak_ptr<ServerLinkRuntime> runtime = links;
  auto task = relay(std::move(changes), std::move(runtime));
  (void)spawn_task(std::move(executor), name, std::move(task));
}

} // namespace

void spawn_link_consent_relay(asio::any_io_executor executor, RelayReceiver<std::string> changes,
                              const std::shared_ptr<LinkRuntime>& link_runtime) {
  // The lambda is no coroutine itself: it captures nothing and returns the awaitable of the
  // function it calls, so it may be destroyed before the task first runs.
  spawn_link_relay(std::move(executor), std::move(changes), link_runtime, "link-consent-relay",
                   [](RelayReceiver<std::string> queue, std::weak_ptr<ServerLinkRuntime> runtime) {
                     return run_link_consent_sync(std::move(queue), std::move(runtime));
                   });
}

void spawn_registered_sync_relay(asio::any_io_executor executor,
                                 RelayReceiver<RegisteredAccountChange> changes,
                                 const std::shared_ptr<LinkRuntime>& link_runtime) {
  // Same path as the consent relay, with account changes as the items and a different sync
  // coroutine.
  spawn_link_relay(std::move(executor), std::move(changes), link_runtime, "registered-sync-relay",
                   [](RelayReceiver<RegisteredAccountChange> queue, std::weak_ptr<ServerLinkRuntime> runtime) {
                     return run_link_registered_sync(std::move(queue), std::move(runtime));
                   });
}

void spawn_link_points_relay(asio::any_io_executor executor, RelayReceiver<PointRelayEvent> events,
                             const std::shared_ptr<LinkRuntime>& link_runtime,
                             std::shared_ptr<const LinkedServerRepository> repository) {
  // Unlike the two relays above, this one accepts any link runtime and closes the queue only when
  // there is none.
  if (!link_runtime) {
    events.close();
    return;
  }
  // Stays empty without a repository, and the task is started all the same.
  std::optional<Database> database;
  if (repository) {
    database = repository->database();
  }
  // The cast serves only to find a blocking pool; a runtime of another type leaves the task with a
  // null pool.
  const auto links = std::dynamic_pointer_cast<ServerLinkRuntime>(link_runtime);
  LinkPointEventsTask body{.events = std::move(events),
                           .links = link_runtime,
                           .database = std::move(database),
                           .pool = links ? links->pool() : nullptr};
  auto task = run_link_point_events(std::move(body));
  (void)spawn_task(std::move(executor), "link-points-relay", std::move(task));
}

// Wires the producers first and spawns the consumer last. The session registry must be owned by a
// shared pointer, otherwise the weak pointers taken from it here are empty.
void spawn_link_user_lifecycle(asio::any_io_executor executor, std::size_t capacity,
                               SessionRegistry& sessions,
                               const std::shared_ptr<GuildService>& guild,
                               const std::shared_ptr<LinkRuntime>& link_runtime,
                               std::shared_ptr<OnlineRateRecorder> online_rate,
                               LinkUserLifecycleCells cells) {
  // The executor is passed as a copy because the spawn at the end still needs it.
  auto [producer, receiver] = make_lifecycle_queue(executor, capacity);
  if (link_runtime) {
    // Takes the producer before the next step moves it into the sink, so both feed the same queue.
    link_runtime->register_lifecycle_producer(producer);
  }
  // Installed even without a link runtime, since the lifecycle task also serves the guild and the
  // online rate.
  sessions.set_lifecycle_sink(std::make_shared<QueuedLifecycleSink>(std::move(producer)));
  const auto links = std::dynamic_pointer_cast<ServerLinkRuntime>(link_runtime);
  if (links) {
    // Publishing and login announcements need the concrete runtime and are skipped for any other.
    install_user_publishers(*links);
    links->registry().announce_logins_to(sessions.weak_from_this());
  }
  // The guild may be null, and the directory is then null too. The cells are moved out one by one,
  // which leaves the argument used up.
  LinkUserLifecycleHandles handles{.sessions = sessions.weak_from_this(),
                                   .guild = guild,
                                   .links = links,
                                   .online_rate = std::move(online_rate),
                                   .directory = guild ? guild->directory() : nullptr,
                                   .channels = std::move(cells.channels),
                                   .hotlist = std::move(cells.hotlist),
                                   .egress = std::move(cells.egress),
                                   .backup_status = std::move(cells.backup_status),
                                   .searches = std::move(cells.searches),
                                   .browses = std::move(cells.browses)};
  auto task = run_link_user_lifecycle(std::move(receiver), std::move(handles));
  (void)spawn_task(std::move(executor), "link-user-lifecycle", std::move(task));
}

} // namespace kestrum
