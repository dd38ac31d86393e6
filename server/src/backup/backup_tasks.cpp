/*
 * Runs the periodic storage work as coroutines: the hourly checkpoint and backup of the main
 * database, and the sweep and snapshots of the backup registry. Both loops wait in next_tick,
 * await one whole tick and then wait again, so the ticks of one task do not overlap and a shutdown
 * is noticed between ticks. Blocking steps go to the pool, and their failures become diagnostic
 * lines and operation events instead of ending the loop. The snapshot loop carries the time of its
 * last attempt from tick to tick. The snapshot task and the proof clock are started together by
 * start_backup_storage_tasks.
 */
#include "backup/backup_tasks.hpp"

#include <algorithm>
#include <exception>
#include <limits>
#include <string>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/blocking_step.hpp"
#include "async/race.hpp"
#include "backup/backup_listing.hpp"
#include "backup/backup_runs.hpp"
#include "backup/vwb_snapshot.hpp"
#include "core/diagnostic_line.hpp"
#include "vwb/service/proof_clock.hpp"
#include "vwb/service/vwb_backup_service.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Waits for the timer's next period or a change of the shutdown watch; false when the
// task is to end. The timer runs on fixed deadlines, so a tick missed during a job is
// delivered at once.
asio::awaitable<bool> next_tick(asio::steady_timer& timer, std::chrono::steady_clock::duration period,
                                WatchSubscription<bool>& shutdown) {
  using namespace kestrum::race_operators;
  // A change of the watch that does not mean shutdown comes round again and waits for the same
  // deadline, since only a tick moves it.
  for (;;) {
    // Asked before the wait, so a shutdown set while a job ran wins over a tick that is already
    // due.
    if (shutdown.current()) {
      co_return false;
    }
    auto tick = timer.async_wait(asio::use_awaitable);
    auto changed = shutdown.changed();
    auto woke = co_await (std::move(tick) || std::move(changed));
    if (woke.index() == 0) {
      // Counts from the old deadline, not from now. With a period of one hour and a tick at 10:00
      // whose job lasts until 11:05, the next deadline is 11:00, so the wait ends at once, and the
      // one after it is 12:00.
      timer.expires_at(timer.expiry() + period);
      co_return true;
    }
    if (!std::get<1>(woke)) {
      co_return false; // the watch is gone
    }
  }
}

// Folds the layers of a job's result into one outcome: no result or an error is Failed and prints
// `line`, while true and false become Created and Unchanged and print nothing.
BackupOutcome outcome_of(const std::optional<std::expected<bool, MainBackupError>>& run,
                         std::string_view line) {
  if (!run) {
    DiagnosticLine(line).field("error", "worker").emit();
    return BackupOutcome::Failed;
  }
  if (!*run) {
    DiagnosticLine(line).field("error", error_text(run->error())).emit();
    return BackupOutcome::Failed;
  }
  return **run ? BackupOutcome::Created : BackupOutcome::Unchanged;
}

// The diagnostic line must be emitted first, because the event then takes the text by move.
void report_checkpoint_failure(const OperationEventRecorder& events, std::string error) {
  DiagnosticLine("KESTRUM_MAIN_CHECKPOINT_DEGRADED")
      .field("stage", "periodic")
      .field("error", error)
      .emit();
  record_operation_event(events, SystemDatabaseCheckpointFailed{std::move(error)});
}

// Subtracts without signed overflow, which would be undefined behaviour, and stops at the limit
// instead. With now = 5 and then = the smallest 64-bit value, the true difference does not fit and
// the answer is the largest value. A `then` that lies ahead of `now` gives a negative result.
std::int64_t saturating_elapsed(std::int64_t now, std::int64_t then) {
  std::int64_t elapsed = 0;
  if (__builtin_sub_overflow(now, then, &elapsed)) {
    return now > then ? std::numeric_limits<std::int64_t>::max()
                      : std::numeric_limits<std::int64_t>::min();
  }
  return elapsed;
}

} // namespace

// Checkpoints the write-ahead log and then makes the backup. A checkpoint that fails or stays
// incomplete is reported, but the backup is still tried.
asio::awaitable<void> run_hourly_backup_tick(BlockingPool* pool, BackupRestoreState state,
                                             OperationEventRecorder events) {
  auto checkpoint_job = [db = state.database] { return checkpoint_wal(db); };
  auto checkpoint = co_await run_blocking_step(*pool, std::move(checkpoint_job));
  if (!checkpoint) {
    report_checkpoint_failure(events, "worker");
  } else if (!*checkpoint) {
    report_checkpoint_failure(events, error_text(checkpoint->error()));
  } else if ((*checkpoint)->busy) {
    // Busy is a result and not an error: SQLite could not finish the checkpoint, for instance
    // because of a reader, and the two counts show how far it came.
    DiagnosticLine("KESTRUM_MAIN_CHECKPOINT_INCOMPLETE")
        .field("stage", "periodic")
        .field("log", (*checkpoint)->log)
        .field("checkpointed", (*checkpoint)->checkpointed)
        .emit();
    record_operation_event(events, SystemDatabaseCheckpointIncomplete{
                                       (*checkpoint)->log, (*checkpoint)->checkpointed});
  }
  auto backup_job = [state] { return run_hourly_backup(state); };
  auto backup = co_await run_blocking_step(*pool, std::move(backup_job));
  // Recorded for every outcome, so unchanged and failed runs leave an event as well.
  record_operation_event(events,
                         SystemDatabaseBackup{outcome_of(backup, "KESTRUM_MAIN_BACKUP_DEGRADED")});
}

asio::awaitable<void> hourly_main_backup_task(HourlyBackupInputs inputs) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // The first tick comes one full period after the start; starting the task does not make a backup
  // by itself.
  timer.expires_after(inputs.period);
  auto shutdown = inputs.shutdown->subscribe(co_await asio::this_coro::executor);
  const BackupRestoreState state =
      BackupRestoreState::for_data_root(inputs.database, inputs.data_root);
  for (;;) {
    const bool ticked = co_await next_tick(timer, inputs.period, shutdown);
    if (!ticked) {
      break;
    }
    co_await run_hourly_backup_tick(inputs.pool, state, inputs.events);
  }
}

// `newest` is the time of the last known snapshot or attempt, empty while unknown. The caller must
// hand the returned value to the next tick, or the interval would be worked out from the folder
// again.
asio::awaitable<std::optional<std::int64_t>> run_vwb_snapshot_tick(BlockingPool* pool,
                                                                   VwbSnapshotSource source,
                                                                   OperationEventRecorder events,
                                                                   std::optional<std::int64_t> newest) {
  // Only the sweep depends on the enabled flag; the snapshot below depends on the registry path. A
  // failed sweep does not hold the snapshot back.
  if (source.is_enabled()) {
    try {
      auto sweep = [sweep = source.sweep] { sweep(); };
      // Calls the pool directly so that the text of the exception is at hand for the diagnostic
      // line.
      co_await pool->run(std::move(sweep));
    } catch (const std::exception& error) {
      DiagnosticLine("KESTRUM_VWB_BACKUP_DEGRADED")
          .field("stage", "sweep")
          .field("error_id", "join")
          .field("error", error.what())
          .emit();
    }
  }
  const std::optional<fs::path> registry = source.registry_path();
  if (!registry) {
    co_return newest;
  }
  const fs::path directory = source.snapshot_directory();
  const std::int64_t now = source.now();
  // The folder is listed only while no time is known, so after a restart the interval goes on from
  // the newest snapshot on disk. A listing that fails or is empty leaves the time unknown, which
  // makes a snapshot due now.
  if (!newest) {
    auto list_job = [directory] { return list_vwb_snapshots(directory); };
    auto listed = co_await run_blocking_step(*pool, std::move(list_job));
    if (listed && *listed && !(*listed)->empty()) {
      newest = std::ranges::max(**listed, {}, &VwbSnapshotManifest::created_at_unix).created_at_unix;
    }
  }
  // With an interval of 24 hours, or 86,400 seconds, and a newest time of 1,000,000, the tick at
  // 1,086,399 still waits and the one at 1,086,400 writes. A newest time in the future gives a
  // negative elapsed time and also waits.
  if (newest && saturating_elapsed(now, *newest) <
                    static_cast<std::int64_t>(source.interval_hours()) * 3600) {
    co_return newest;
  }
  // Set before the write and kept whatever its outcome, so after a failure the next attempt comes
  // when the interval has passed, not at the next tick.
  newest = now;
  auto write_job = [registry = *registry, directory, generations = source.generations()] {
    return write_vwb_backup_snapshot(registry, directory, generations);
  };
  auto written = co_await run_blocking_step(*pool, std::move(write_job));
  record_operation_event(events, SystemVwbBackupSnapshot{outcome_of(
                                     written, "KESTRUM_VWB_BACKUP_SNAPSHOT_DEGRADED")});
  co_return newest;
}

asio::awaitable<void> vwb_backup_snapshot_task(VwbSnapshotSource source, OperationEventRecorder events,
                                               std::shared_ptr<ShutdownWatch> shutdown,
                                               BlockingPool* pool,
                                               std::chrono::steady_clock::duration period) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(period);
  auto watch = shutdown->subscribe(co_await asio::this_coro::executor);
  // Lives as long as the loop and starts empty, so the schedule is first taken from the snapshots
  // on disk.
  std::optional<std::int64_t> newest;
  for (;;) {
    const bool ticked = co_await next_tick(timer, period, watch);
    if (!ticked) {
      break;
    }
    newest = co_await run_vwb_snapshot_tick(pool, source, events, newest);
  }
}

OperationEventRecorder backup_event_recorder(const OpenNapService& service) {
  if (!service.operation_log()) {
    return {};
  }
  return operation_event_recorder(*service.operation_log());
}

std::vector<TaskHandle<void>>
start_backup_storage_tasks(const asio::any_io_executor& executor, const OpenNapService& service,
                           std::shared_ptr<ShutdownWatch> shutdown) {
  std::vector<TaskHandle<void>> tasks;
  const std::shared_ptr<VwbBackupService>& backup = service.vwb_backup();
  // Without the backup service or a pool neither task can work, so the answer is an empty list.
  if (!backup || service.blocking_pool() == nullptr) {
    return tasks;
  }
  // The tasks hold the service, so the registry they use outlives them.
  VwbSnapshotSource source;
  // `backup` is a reference, but each capture copies the shared pointer itself. The settings are
  // read at each call, so a changed interval or generation count applies from the next tick.
  source.is_enabled = [backup] { return backup->is_enabled(); };
  source.registry_path = [backup] { return backup->registry_path(); };
  source.interval_hours = [backup] { return backup->settings_snapshot().snapshot_interval_hours; };
  source.generations = [backup] { return backup->settings_snapshot().snapshot_generations; };
  source.snapshot_directory = [backup] { return backup->snapshot_directory(); };
  source.sweep = [backup] { backup->run_owner_pass(); };
  source.now = [backup] { return backup->now(); };
  tasks.push_back(spawn_task(executor, "vwb-backup-snapshot",
                             vwb_backup_snapshot_task(std::move(source), backup_event_recorder(service),
                                                      shutdown, service.blocking_pool(),
                                                      kBackupTaskPeriod)));

  VwbProofClockInputs inputs;
  inputs.round = [backup] { return backup->run_proof_round(); };
  inputs.now = [backup] { return backup->now(); };
  // A plain address inside the registry: it stays valid because the closures above, held in the
  // same inputs, keep the service alive.
  inputs.wake = &backup->registry().wake_signal();
  inputs.pool = service.blocking_pool();
  // The snapshot task was given a copy, so the last user may take the pointer by move; moving it
  // any earlier would leave that task with an empty one.
  inputs.shutdown = std::move(shutdown);
  tasks.push_back(spawn_task(executor, "vwb-proof-clock", run_vwb_proof_clock(std::move(inputs))));
  return tasks;
}

} // namespace kestrum
