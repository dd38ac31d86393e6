#include "backup/backup_tasks.hpp"

namespace kestrum {

boost::asio::awaitable<void> run_hourly_backup(Database, std::filesystem::path,
                                               std::shared_ptr<ShutdownWatch>) {
  co_return;
}

std::optional<std::pair<TaskHandle<void>, TaskHandle<void>>>
start_backup_storage_tasks(const boost::asio::any_io_executor&, const OpenNapService&,
                           std::shared_ptr<ShutdownWatch>) {
  return std::nullopt;
}

} // namespace kestrum
