#pragma once

// The share catalogue of a running service: the opened catalogue (share_storage.hpp)
// and its running writer (share_writer.hpp), started at service start and taken down
// at shutdown. What the share runtime (sessions' shares, spools, searches and browses)
// builds on.
//
// start_share_catalogue, given the run's database path (or the failure that left the
// run without a share directory, answered as it is):
//   1. opens the catalogue (open_share_storage, which refuses a file not named
//      "shares.sqlite" before opening anything) on the blocking-work pool;
//   2. starts the writer there: the writer's health (healthy, linked to the catalogue's
//      health and storing its class in `health_watch`), an unbounded queue, a shutdown
//      flag, a round budget of 1000 and the share observer; keeps the writer task's
//      handle and waits for its start-up report: Ready keeps the queue's sending end, the
//      flag and the interrupt handle; Failed ends the start with that storage failure
//      ("share-storage-<class>"); a stale session with "share-session-stale"; a report
//      channel closed without a report with "share-writer-task-failed". On a failure the
//      queue's sending end is dropped, so a writer that still runs ends when it reads
//      its closed queue.
// A missing pool is "share-writer-task-failed". The starter writes no line: the caller
// (the service start) reports a failure once and runs without shares. A later failure of
// the writer reaches `health_watch`, whose subscriber (the service's failure handler)
// reports it.
//
// join_share_writer: lets the writer finish what its queue holds (a Shutdown without
// reply behind it) and awaits its end, answering the failure it ended with
// (WriterTaskFailed when it ended abnormally); past its drain limit the writer is stopped
// at once (the shutdown flag, an interrupt of its running statement). The ordered
// shutdown joins it once the sessions are gone, so that every session's end is applied,
// reports that failure and then closes the storage on the blocking-work pool.
//
// What the share runtime builds on: sessions are registered in `shared.sessions` (the
// live-session table the writer's staleness check reads); a share task checks a session
// with check_share_submission (share_submission.hpp) against `shared.health` and that
// table, pushes a ShareWriterRequest with a one-shot reply on `writer`, and awaits it with
// await_writer_reply (EndSession and HoldSession are pushed unchecked). Spool admission
// and takeover claims move `admitted_files`. Readers come from `storage.reader()`. The
// writer's health class is also the service's share-storage state.
//
// A ShareCatalogue is shared by the service and the share runtime; its members are
// thread-safe handles.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async/task_handle.hpp"
#include "async/watch_value.hpp"
#include "shares/catalogue/share_error.hpp"
#include "shares/catalogue/share_storage.hpp"
#include "shares/catalogue/share_storage_state.hpp"
#include "shares/writer/share_observer.hpp"
#include "shares/writer/share_writer.hpp"
#include "shares/writer/share_writer_queue.hpp"

namespace kestrum {

class BlockingPool;

// The runtime-wide count of counted files admitted on the server (moved by spool
// admission, takeover claims and spool releases).
using ShareAdmittedFiles = std::shared_ptr<std::atomic<std::uint64_t>>;

struct ShareCatalogue {
  ShareStorage storage;
  ShareWriterSender writer;
  ShareWriterShared shared;
  std::shared_ptr<ShareWriterInterrupt> interrupt;
  TaskHandle<ShareWriterOutcome> writer_task;
  ShareAdmittedFiles admitted_files = std::make_shared<std::atomic<std::uint64_t>>(0);
};

// The writer's body on its pool thread.
using ShareWriterBody = std::function<ShareWriterOutcome(ShareWriterParams)>;

struct ShareCatalogueInputs {
  boost::asio::any_io_executor executor;
  BlockingPool* pool = nullptr; // must outlive the catalogue
  std::expected<std::filesystem::path, ShareError> database_path;
  std::shared_ptr<WatchValue<ShareStorageState>> health_watch;
  std::shared_ptr<ShareObserver> observer;
  ShareMillisClock clock = unix_millis_now;
  // What runs on the pool thread as the writer; empty: run_share_writer. Tests put a
  // writer here that reports what they need; the service sets none.
  ShareWriterBody writer_body;
};

[[nodiscard]] boost::asio::awaitable<std::expected<std::shared_ptr<ShareCatalogue>, ShareError>>
start_share_catalogue(ShareCatalogueInputs inputs);

// Steps 2 alone, for an opened catalogue: the running writer, or the start's failure.
struct ShareWriterStart {
  ShareWriterSender writer;
  ShareWriterShared shared;
  std::shared_ptr<ShareWriterInterrupt> interrupt;
  TaskHandle<ShareWriterOutcome> writer_task;
};
[[nodiscard]] boost::asio::awaitable<std::expected<ShareWriterStart, ShareError>>
start_share_writer(boost::asio::any_io_executor executor, BlockingPool& pool, ShareStorage storage,
                   std::shared_ptr<WatchValue<ShareStorageState>> health_watch,
                   std::shared_ptr<ShareObserver> observer,
                   ShareMillisClock clock = unix_millis_now,
                   std::function<void(ShareConnection&)> connection_hook = {},
                   ShareWriterBody writer_body = {});

// Queues a Shutdown behind every waiting request and awaits the writer's end: None after
// a clean end. A writer still running after `drain_limit` is stopped at once (the
// shutdown flag, an interrupt of its running statement), dropping what still waits.
[[nodiscard]] boost::asio::awaitable<std::optional<ShareError>>
join_share_writer(std::shared_ptr<ShareCatalogue> catalogue,
                  std::chrono::milliseconds drain_limit);

} // namespace kestrum
