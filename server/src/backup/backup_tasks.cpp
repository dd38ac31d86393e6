#include "backup/backup_tasks.hpp"

#include <utility>

#include "vwb/service/proof_clock.hpp"
#include "vwb/service/vwb_backup_service.hpp"

namespace kestrum {

boost::asio::awaitable<void> run_hourly_backup(Database, std::filesystem::path,
                                               std::shared_ptr<ShutdownWatch>) {
  co_return;
}

std::vector<TaskHandle<void>>
start_backup_storage_tasks(const boost::asio::any_io_executor& executor,
                           const OpenNapService& service, std::shared_ptr<ShutdownWatch> shutdown) {
  std::vector<TaskHandle<void>> tasks;
  const std::shared_ptr<VwbBackupService>& backup = service.vwb_backup();
  if (!backup || service.blocking_pool() == nullptr) {
    return tasks;
  }
  // The clock holds the service, so the registry it waits on outlives it.
  VwbProofClockInputs inputs;
  inputs.round = [backup] { return backup->run_proof_round(); };
  inputs.now = [backup] { return backup->now(); };
  inputs.wake = &backup->registry().wake_signal();
  inputs.pool = service.blocking_pool();
  inputs.shutdown = std::move(shutdown);
  tasks.push_back(spawn_task(executor, "vwb-proof-clock", run_vwb_proof_clock(std::move(inputs))));
  return tasks;
}

} // namespace kestrum
