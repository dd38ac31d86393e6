#pragma once

// The long-running tasks of the backup feature that the serve body starts: the hourly
// backup of the main database and the backup-storage tasks (the registry's snapshots and
// its proof clock). Each waits a full period before its first run, moves its file and
// database work to the blocking-work pool one job at a time, reports through diagnostic
// lines and operation events, and ends at its next wait once the ShutdownWatch turns true
// (or is gone) or when cancelled. A tick missed while a job ran comes as soon as the task
// waits again. Nothing here ever stops the server.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async/blocking_pool.hpp"
#include "async/shutdown_watch.hpp"
#include "async/task_handle.hpp"
#include "backup/backup_generation.hpp"
#include "observability/operation_event_kind.hpp"
#include "service/open_nap_service.hpp"

namespace kestrum {

inline constexpr std::chrono::seconds kBackupTaskPeriod{3600};

struct HourlyBackupInputs {
  OperationEventRecorder events; // empty: no operation log
  Database database;
  std::filesystem::path data_root;
  std::shared_ptr<ShutdownWatch> shutdown;
  BlockingPool* pool = nullptr;
  std::chrono::steady_clock::duration period = kBackupTaskPeriod;
};

// Every period: the main database's WAL checkpoint, then run_hourly_backup. A busy
// checkpoint prints "KESTRUM_MAIN_CHECKPOINT_INCOMPLETE stage=periodic log=<n>
// checkpointed=<n>" (event system.database_checkpoint_incomplete), a failed one
// "KESTRUM_MAIN_CHECKPOINT_DEGRADED stage=periodic error=<text or worker>" (event
// system.database_checkpoint_failed); the backup of the same tick runs either way and
// ends in system.database_backup "created", "unchanged" or "failed" (with
// "KESTRUM_MAIN_BACKUP_DEGRADED error=<text or worker>").
[[nodiscard]] boost::asio::awaitable<void> hourly_main_backup_task(HourlyBackupInputs inputs);

// One tick of that task.
[[nodiscard]] boost::asio::awaitable<void> run_hourly_backup_tick(BlockingPool* pool,
                                                                  BackupRestoreState state,
                                                                  OperationEventRecorder events);

// What the snapshot task asks of the backup-storage service.
struct VwbSnapshotSource {
  std::function<bool()> is_enabled;
  std::function<std::optional<std::filesystem::path>()> registry_path;
  std::function<std::uint32_t()> interval_hours;
  std::function<std::uint32_t()> generations;
  std::function<std::filesystem::path()> snapshot_directory;
  std::function<void()> sweep; // blocking; reports its own results
  std::function<std::int64_t()> now; // seconds since 1970
};

// One tick of the snapshot task: the sweep while the feature is on, then a snapshot when
// the registry is open and one is due (`newest` unknown: learned from the folder; none
// listed or a failed listing make one due). Answers the newest snapshot time, set to
// now before each attempt so a failure also waits a full interval. A failed sweep job
// prints "KESTRUM_VWB_BACKUP_DEGRADED stage=sweep error_id=join error=<text>"; each
// attempt ends in system.vwb_backup_snapshot, a failure with
// "KESTRUM_VWB_BACKUP_SNAPSHOT_DEGRADED error=<text or worker>".
[[nodiscard]] boost::asio::awaitable<std::optional<std::int64_t>>
run_vwb_snapshot_tick(BlockingPool* pool, VwbSnapshotSource source, OperationEventRecorder events,
                      std::optional<std::int64_t> newest);

// The snapshot task: run_vwb_snapshot_tick every period.
[[nodiscard]] boost::asio::awaitable<void>
vwb_backup_snapshot_task(VwbSnapshotSource source, OperationEventRecorder events,
                         std::shared_ptr<ShutdownWatch> shutdown, BlockingPool* pool,
                         std::chrono::steady_clock::duration period);

// The recorder over the service's operation log; empty without one.
[[nodiscard]] OperationEventRecorder backup_event_recorder(const OpenNapService& service);

// The backup-storage tasks of the service's backup service, in start order: the
// registry snapshots, then the proof clock (vwb/service/proof_clock.hpp), both over the
// service's blocking-work pool. None without a backup service or a pool.
[[nodiscard]] std::vector<TaskHandle<void>>
start_backup_storage_tasks(const boost::asio::any_io_executor& executor,
                           const OpenNapService& service, std::shared_ptr<ShutdownWatch> shutdown);

} // namespace kestrum
