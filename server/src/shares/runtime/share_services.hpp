#pragma once

// The share runtime's handles: what every session's share, every spool and every share
// task holds to reach the catalogue and its writer.
//
// ShareRuntimeHandle: the catalogue (readers), the writer's queue and shared values (its
// shutdown flag, the live-session table, its health), the runtime-wide admitted file
// count, the share caps under a read-write lock (the settings sink keeps them current;
// spool admission and takeover claims read them), and where the runtime's own work runs:
// the service's executor, the blocking-work pool (admission passes, reads) and one task
// group for the tasks the runtime spawns (spool timers and writes, hold tasks, cleanup
// watches), which the service's shutdown cancels. Copies share everything.
//
// ShareServices: the handle and the runtime's fixed values: the spool's quiet flush delay
// (10 s), the hold time of a departed session's shares for a takeover (3600 s), the
// entries per PublishChunk request (250) and how many operations a spool may hold
// unwritten before a session's spooling waits for the writer (20,000). Built once by the
// service start; every session's share copies it.
//
// run_share_blocking runs a job on the pool and answers "share-writer-task-failed" when
// the job throws; a cancellation of the awaiting task still ends it (operation_aborted).
// read_share_totals is the one read of the whole catalogue's visible files and bytes
// (ShareStorage::link_sync_totals) as such a job: the statistics replies, the periodic
// statistics push, the reports and the live status all take their local totals from it.
//
// Thread-safe: every member is a shared, thread-safe handle.

#include <chrono>
#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "async/blocking_pool.hpp"
#include "async/task_group.hpp"
#include "settings/live_settings_cells.hpp"
#include "shares/catalogue/share_error.hpp"
#include "shares/catalogue/share_storage.hpp"
#include "shares/runtime/share_catalogue.hpp"
#include "shares/runtime/share_clock.hpp"
#include "shares/runtime/share_submission.hpp"
#include "shares/writer/share_writer.hpp"
#include "shares/writer/share_writer_queue.hpp"
#include "shares/writer/share_writer_request.hpp"

namespace kestrum {

struct ShareRuntimeHandle {
  ShareStorage storage;
  ShareWriterSender writer;
  ShareWriterShared shared;
  ShareAdmittedFiles admitted_files;
  LockedCell<ShareCaps> caps{ShareCaps{}};
  boost::asio::any_io_executor executor;
  BlockingPool* pool = nullptr; // outlives the runtime
  std::shared_ptr<TaskGroup> tasks;
  std::shared_ptr<ShareClock> clock;
};

inline constexpr std::chrono::seconds kShareFlushDelay{10};
inline constexpr ShareHoldDuration kShareHoldDuration{3600, 0};
inline constexpr std::size_t kSharePublicationChunk = 250;
inline constexpr std::size_t kShareSpoolBacklogLimit = 20000;

class ShareSessionCleanup;

struct ShareServices {
  ShareRuntimeHandle runtime;
  std::chrono::nanoseconds flush_delay = kShareFlushDelay;
  ShareHoldDuration hold = kShareHoldDuration;
  std::size_t chunk_size = kSharePublicationChunk;
  std::size_t spool_backlog_limit = kShareSpoolBacklogLimit;
  // The registry's removal hook, which login activation tells of each session's share
  // (share_session_cleanup.hpp); null: removals end no share.
  std::shared_ptr<ShareSessionCleanup> cleanup{};
};

// The runtime over a started catalogue, with the caps `caps` starts from.
[[nodiscard]] std::shared_ptr<ShareServices>
make_share_services(const ShareCatalogue& catalogue, boost::asio::any_io_executor executor,
                    BlockingPool& pool, ShareCaps caps,
                    std::shared_ptr<ShareClock> clock = steady_share_clock());

// check_share_submission (share_submission.hpp) against the runtime's writer.
[[nodiscard]] inline std::expected<void, ShareError>
check_share_submission(const ShareRuntimeHandle& runtime, const SessionHandle& session) {
  return check_share_submission(*runtime.shared.health, *runtime.shared.sessions, session);
}

// Starts the task made by `make_task(executor)` in the runtime's task group (or, without
// one, on a new strand of its executor); false once the group is shutting down. The task
// never starts inline, so a caller may hold a lock.
using ShareTaskFactory =
    std::move_only_function<boost::asio::awaitable<void>(boost::asio::any_io_executor)>;
bool spawn_share_task(const ShareRuntimeHandle& runtime, std::string_view name,
                      ShareTaskFactory make_task);
// The same, in the runtime's task group but on the event loop of the calling thread when
// it runs one (a session's own loop, for the session's own search or browse): the lines
// of concurrent searches are then framed on their requesters' loops, not all on the one
// loop of the runtime's executor.
bool spawn_share_task_on_calling_loop(const ShareRuntimeHandle& runtime, std::string_view name,
                                      ShareTaskFactory make_task);

// Cancels the runtime's tasks and waits for them up to `deadline`.
[[nodiscard]] boost::asio::awaitable<void>
stop_share_runtime_tasks(const ShareServices& services, std::chrono::milliseconds deadline);

template <class Job>
[[nodiscard]] boost::asio::awaitable<
    std::expected<std::invoke_result_t<Job&>, ShareError>>
run_share_blocking(BlockingPool& pool, Job job) {
  using Result = std::invoke_result_t<Job&>;
  try {
    Result result = co_await pool.run(std::move(job));
    co_return std::expected<Result, ShareError>(std::move(result));
  } catch (const boost::system::system_error& error) {
    if (error.code() == boost::asio::error::operation_aborted) {
      throw;
    }
  } catch (const std::exception&) {
  }
  co_return std::unexpected(ShareError(ShareError::Kind::WriterTaskFailed));
}

// The catalogue's visible files and bytes, read on `pool` (see above): the storage's
// failure, or "share-writer-task-failed" when the read throws. `storage` is a copy, so
// the read may outlive the caller's handle; `pool` must outlive the awaited read.
[[nodiscard]] boost::asio::awaitable<std::expected<ShareVisibleTotals, ShareError>>
read_share_totals(ShareStorage storage, BlockingPool& pool);

} // namespace kestrum
