#include "service/tasks/service_tasks.hpp"

#include <string_view>
#include <utility>

#include "async/task_handle.hpp"
#include "runtime/session_runtime.hpp"
#include "service/tasks/access_rule_dns_task.hpp"
#include "service/tasks/announcement_task.hpp"
#include "service/tasks/ban_expiry_task.hpp"
#include "service/tasks/confinement_task.hpp"
#include "service/tasks/minimum_share_task.hpp"
#include "service/tasks/statistics_push_task.hpp"

namespace kestrum {

namespace {

// Starts `body` over `inputs` with a subscription of its own to the stop signal, named
// before the call: g++ 12 copies a temporary passed to a coroutine bytewise.
template <class Inputs>
void spawn_until_stop(const boost::asio::any_io_executor& executor, std::string_view name,
                      boost::asio::awaitable<void> (*body)(Inputs, WatchSubscription<bool>),
                      Inputs inputs, WatchValue<bool>& stop) {
  auto subscription = stop.subscribe(executor);
  auto task = body(std::move(inputs), std::move(subscription));
  (void)spawn_task(executor, name, std::move(task));
}

} // namespace

void spawn_service_tasks(const boost::asio::any_io_executor& executor,
                         const ServiceTaskHandles& handles) {
  if (!handles.runtime || handles.pool == nullptr || !handles.stop) {
    return;
  }
  WatchValue<bool>& stop = *handles.stop;

  AnnouncementTaskInputs announcement;
  announcement.runtime = handles.runtime;
  announcement.database = handles.database;
  announcement.settings = handles.announcement;
  announcement.pool = handles.pool;
  spawn_until_stop(executor, "announcement-delivery", &run_announcement_delivery,
                   std::move(announcement), stop);

  BanExpiryTaskInputs bans;
  bans.runtime = handles.runtime;
  bans.catalogue = handles.catalogue;
  bans.pool = handles.pool;
  bans.send_link_stats = link_stats_sender(handles.links);
  bans.local_state_flag = share_storage_failed_flag(handles.share_storage);
  spawn_until_stop(executor, "ban-expiry-and-link-stats", &run_ban_expiry_and_link_stats,
                   std::move(bans), stop);

  ConfinementTaskInputs confinement;
  confinement.runtime = handles.runtime;
  spawn_until_stop(executor, "force-enter-confinement", &run_force_enter_confinement,
                   std::move(confinement), stop);

  MinimumShareTaskInputs minimum_share;
  minimum_share.runtime = handles.runtime;
  minimum_share.database = handles.database;
  minimum_share.pool = handles.pool;
  spawn_until_stop(executor, "minimum-share-sweep", &sweep_minimum_share, std::move(minimum_share),
                   stop);

  AccessRuleDnsInputs dns{handles.database, handles.runtime->access_rule_hosts, handles.pool,
                          std::make_shared<SystemHostResolver>(*handles.pool)};
  spawn_until_stop(executor, "access-rule-dns-refresh", &run_access_rule_dns_refresh,
                   std::move(dns), stop);

  if (handles.stats_push_secs) {
    StatisticsPushInputs push{handles.runtime, handles.catalogue, handles.pool};
    auto period = handles.stats_push_secs->subscribe(executor);
    auto push_stop = stop.subscribe(executor);
    auto push_task = push_client_stats(std::move(push), std::move(period), std::move(push_stop));
    (void)spawn_task(executor, "client-stats-push", std::move(push_task));
  }
}

void spawn_external_address_check(const boost::asio::any_io_executor& executor,
                                  ExternalAddressTaskInputs inputs, WatchValue<bool>& stop) {
  spawn_until_stop(executor, "external-address-check", &run_external_address_check,
                   std::move(inputs), stop);
}

void spawn_update_check(const boost::asio::any_io_executor& executor, UpdateCheckInputs inputs,
                        WatchValue<bool>& stop) {
  spawn_until_stop(executor, "update-check", &run_update_check, std::move(inputs), stop);
}

} // namespace kestrum
