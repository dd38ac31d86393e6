#pragma once

// The long-running tasks of the backup feature that the serve body starts: the hourly
// backup of the main database and the backup-storage tasks. Both stop when the
// ShutdownWatch turns true or when cancelled; the serve body cancels and awaits them
// during its ending.
//
// The main database backups come with their own feature: until then the hourly task
// ends at once.

#include <filesystem>
#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async/shutdown_watch.hpp"
#include "async/task_handle.hpp"
#include "persistence/database.hpp"
#include "service/open_nap_service.hpp"

namespace kestrum {

// The hourly backup of `db` into the data root's "backups" folder.
[[nodiscard]] boost::asio::awaitable<void>
run_hourly_backup(Database db, std::filesystem::path data_root,
                  std::shared_ptr<ShutdownWatch> shutdown);

// The backup-storage tasks of the service's backup service, in start order: first the
// proof clock (vwb/service/proof_clock.hpp) over the service's blocking-work pool. None
// without a backup service or a pool.
[[nodiscard]] std::vector<TaskHandle<void>>
start_backup_storage_tasks(const boost::asio::any_io_executor& executor,
                           const OpenNapService& service, std::shared_ptr<ShutdownWatch> shutdown);

} // namespace kestrum
