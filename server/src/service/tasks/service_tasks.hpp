#pragma once

// The service's periodic tasks, started once by the service start and left running
// until the service stop signal turns true: the announcement, ban expiry with the link
// statistics, force-enter confinement, the minimum-share sweep, the statistics push, the
// access-rule DNS refresh and the external address check (each described in its own
// header). The join handles are dropped: every task ends by itself at the stop, and none
// holds more than the service parts it reads.

#include <cstdint>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "async/watch_value.hpp"
#include "persistence/database/database.hpp"
#include "service/tasks/external_address_task.hpp"
#include "service/tasks/update_check_task.hpp"
#include "settings/live_settings_cells.hpp"
#include "shares/catalogue/share_storage_state.hpp"

namespace kestrum {

class BlockingPool;
class LinkRuntime;
struct SessionRuntime;
struct ShareCatalogue;

struct ServiceTaskHandles {
  std::shared_ptr<const SessionRuntime> runtime;
  Database database;
  BlockingPool* pool = nullptr; // outlives the tasks
  std::shared_ptr<ShareCatalogue> catalogue;
  LockedCell<AnnouncementSettings> announcement{AnnouncementSettings{}};
  std::shared_ptr<WatchValue<std::uint64_t>> stats_push_secs;
  std::weak_ptr<LinkRuntime> links;
  std::shared_ptr<WatchValue<bool>> stop;
  // The share storage's health, whose failure the link statistics report; null: healthy.
  std::shared_ptr<const WatchValue<ShareStorageState>> share_storage;
};

void spawn_service_tasks(const boost::asio::any_io_executor& executor,
                         const ServiceTaskHandles& handles);

// The external address and server-name check, started apart: it needs the local IPv6
// answer and the check service, which the start makes after the other tasks run.
void spawn_external_address_check(const boost::asio::any_io_executor& executor,
                                  ExternalAddressTaskInputs inputs, WatchValue<bool>& stop);

// The update check, started by the serve body, which owns the slot it fills.
void spawn_update_check(const boost::asio::any_io_executor& executor, UpdateCheckInputs inputs,
                        WatchValue<bool>& stop);

} // namespace kestrum
