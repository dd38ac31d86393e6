#include "service/startup_spawners.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/diagnostic_line.hpp"
#include "core/unix_time.hpp"
#include "persistence/password_reissue.hpp"
#include "delivery/user_directory.hpp"
#include "links/lifecycle_queue.hpp"
#include "points/online_rate_recorder.hpp"
#include "registry/session_registry.hpp"

namespace kestrum {

namespace asio = boost::asio;

namespace {

// True when `watched` changed; false once `shutdown` holds true or either watch is gone.
template <class T>
asio::awaitable<bool> changed_before_shutdown(WatchSubscription<T>& watched,
                                              WatchSubscription<bool>& shutdown) {
  using namespace asio::experimental::awaitable_operators;
  for (;;) {
    if (shutdown.current()) {
      co_return false;
    }
    const std::variant<bool, bool> outcome = co_await (watched.changed() || shutdown.changed());
    if (outcome.index() == 0) {
      co_return std::get<0>(outcome);
    }
    if (!std::get<1>(outcome)) {
      co_return false;
    }
  }
}

// The settings watch proper (applying every runtime setting change) belongs to the
// settings work; this body applies the guild identity.
asio::awaitable<void> run_settings_watch(WatchSubscription<LoginPolicy> settings,
                                         std::string short_label,
                                         std::weak_ptr<GuildService> guild,
                                         WatchSubscription<bool> shutdown) {
  for (;;) {
    const bool changed = co_await changed_before_shutdown(settings, shutdown);
    if (!changed) {
      co_return;
    }
    const LoginPolicy policy = settings.current();
    if (const std::shared_ptr<GuildService> live = guild.lock()) {
      live->update_identity(GuildIdentity{policy.server_fqdn, short_label});
    }
  }
}

asio::awaitable<void> run_share_storage_failure_handler(WatchSubscription<ShareStorageState> state,
                                                       WatchSubscription<bool> shutdown,
                                                       OperationEventRecorder events) {
  for (;;) {
    const bool changed = co_await changed_before_shutdown(state, shutdown);
    if (!changed) {
      co_return;
    }
    const ShareStorageState current = state.current();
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

asio::awaitable<void> run_password_reissue_expiry(BlockingPool& pool, Database database,
                                                  WatchSubscription<bool> shutdown) {
  using namespace asio::experimental::awaitable_operators;
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    if (shutdown.current()) {
      co_return;
    }
    const std::int64_t now = static_cast<std::int64_t>(
        std::min<std::uint64_t>(unix_now().value_or(0), std::numeric_limits<std::int64_t>::max()));
    // A named job: g++ 12 destroys a capturing lambda built inside co_await twice.
    auto job = [database, now] { return expire_password_reissues(database, now); };
    (void)co_await pool.run(std::move(job));
    asio::steady_timer period(executor, std::chrono::seconds(kReissueExpiryPeriodSecs));
    const auto woken = co_await (period.async_wait(asio::use_awaitable) || shutdown.changed());
    if (woken.index() == 1 && !std::get<1>(woken)) {
      co_return;
    }
  }
}

// A first login or a last logout of a nick that a linked server also holds is not the
// guild's to tell: the user stays online over the link.
void tell_guild(const std::weak_ptr<GuildService>& weak, const SessionLifecycleEvent& event) {
  const auto* login = std::get_if<SessionLoginEvent>(&event);
  const auto* logout = std::get_if<SessionLogoutEvent>(&event);
  if ((login == nullptr || !login->first_terminal) && (logout == nullptr || !logout->last_terminal)) {
    return;
  }
  const std::shared_ptr<GuildService> guild = weak.lock();
  if (!guild) {
    return;
  }
  const std::string& name = login != nullptr ? login->identity.name : logout->identity.name;
  if (guild->directory() && guild->directory()->lookup_network_user_location(name)) {
    return;
  }
  if (login != nullptr) {
    guild->announce_user_presence(name);
  } else {
    guild->announce_local_departure(name);
  }
}

// A registered user's login and the end of their last terminal are online-rate events.
void record_local_online_rate(OnlineRateRecorder* recorder, const SessionLifecycleEvent& event) {
  if (recorder == nullptr) {
    return;
  }
  if (const auto* login = std::get_if<SessionLoginEvent>(&event)) {
    if (login->identity.account) {
      submit_online_rate_event(*recorder, {{login->identity.name}, login->unix_time, true});
    }
  } else if (const auto* logout = std::get_if<SessionLogoutEvent>(&event)) {
    if (logout->identity.account && logout->last_terminal) {
      submit_online_rate_event(*recorder, {{logout->identity.name}, logout->unix_time, false});
    }
  }
}

// The lifecycle relay. It tells the guild of first logins and last logouts, hands a
// registered user's login and last logout to the online-rate recorder, and applies the
// data-port and link-speed changes the registry delegates to it and completes their slots
// (a registry already gone drops them, which the requester reads as no answer). Relaying
// logins, logouts and those changes to linked servers, and their operation-log records,
// belong to the link user-sync work.
asio::awaitable<void> run_link_user_lifecycle(LifecycleReceiver events,
                                              std::weak_ptr<SessionRegistry> sessions,
                                              std::weak_ptr<GuildService> guild,
                                              std::weak_ptr<LinkRuntime> link_runtime,
                                              std::shared_ptr<OnlineRateRecorder> online_rate) {
  (void)link_runtime;
  for (;;) {
    std::optional<SessionLifecycleEvent> event = co_await events.pop();
    if (!event) {
      co_return;
    }
    tell_guild(guild, *event);
    record_local_online_rate(online_rate.get(), *event);
    const std::shared_ptr<SessionRegistry> registry = sessions.lock();
    if (!registry) {
      continue;
    }
    if (auto* port = std::get_if<DataPortChangeRequest>(&*event)) {
      registry->apply_delegated_change(std::move(*port));
    } else if (auto* speed = std::get_if<LinkSpeedChangeRequest>(&*event)) {
      registry->apply_delegated_change(std::move(*speed));
    }
  }
}

} // namespace

void spawn_settings_watch_task(asio::any_io_executor executor,
                               WatchSubscription<LoginPolicy> settings, std::string short_label,
                               std::weak_ptr<GuildService> guild,
                               WatchSubscription<bool> shutdown) {
  auto task = run_settings_watch(std::move(settings), std::move(short_label), std::move(guild),
                                 std::move(shutdown));
  (void)spawn_task(std::move(executor), "settings-watch", std::move(task));
}

void spawn_share_storage_failure_handler(asio::any_io_executor executor,
                                         WatchSubscription<ShareStorageState> state,
                                         WatchSubscription<bool> shutdown,
                                         OperationEventRecorder events) {
  auto task =
      run_share_storage_failure_handler(std::move(state), std::move(shutdown), std::move(events));
  (void)spawn_task(std::move(executor), "share-storage-failure-handler", std::move(task));
}

void spawn_password_reissue_expiry(asio::any_io_executor executor, BlockingPool& pool,
                                   Database database, WatchSubscription<bool> shutdown) {
  auto task = run_password_reissue_expiry(pool, std::move(database), std::move(shutdown));
  (void)spawn_task(std::move(executor), "password-reissue-expiry", std::move(task));
}

void spawn_link_consent_relay(asio::any_io_executor executor, RelayReceiver<std::string> changes,
                              const std::shared_ptr<LinkRuntime>& link_runtime) {
  if (!link_runtime) {
    changes.close();
    return;
  }
  std::weak_ptr<LinkRuntime> runtime = link_runtime;
  auto task = startup_spawner_detail::drain_relay(std::move(changes), std::move(runtime));
  (void)spawn_task(std::move(executor), "link-consent-relay", std::move(task));
}

void spawn_link_points_relay(asio::any_io_executor executor, RelayReceiver<PointRelayEvent> events,
                             const std::shared_ptr<LinkRuntime>& link_runtime,
                             std::shared_ptr<const LinkedServerRepository> repository) {
  if (!link_runtime) {
    events.close();
    return;
  }
  std::weak_ptr<LinkRuntime> runtime = link_runtime;
  auto task = startup_spawner_detail::drain_relay(std::move(events), std::move(runtime),
                                                  std::move(repository));
  (void)spawn_task(std::move(executor), "link-points-relay", std::move(task));
}

void spawn_link_user_lifecycle(asio::any_io_executor executor, std::size_t capacity,
                               SessionRegistry& sessions,
                               const std::shared_ptr<GuildService>& guild,
                               const std::shared_ptr<LinkRuntime>& link_runtime,
                               std::shared_ptr<OnlineRateRecorder> online_rate) {
  auto [producer, receiver] = make_lifecycle_queue(executor, capacity);
  if (link_runtime) {
    link_runtime->register_lifecycle_producer(producer);
  }
  sessions.set_lifecycle_sink(std::make_shared<QueuedLifecycleSink>(std::move(producer)));
  std::weak_ptr<GuildService> weak_guild = guild;
  std::weak_ptr<LinkRuntime> runtime = link_runtime;
  std::weak_ptr<SessionRegistry> weak_sessions = sessions.weak_from_this();
  auto task = run_link_user_lifecycle(std::move(receiver), std::move(weak_sessions),
                                      std::move(weak_guild), std::move(runtime),
                                      std::move(online_rate));
  (void)spawn_task(std::move(executor), "link-user-lifecycle", std::move(task));
}

} // namespace kestrum
