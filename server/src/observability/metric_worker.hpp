#pragma once

// The metric worker: the task that stores the server's metric samples in the main
// database and answers the dashboard's history queries. The serve body starts it,
// treats its end while the server runs as a failure, and stops it at the end.
//
// What exists so far is its lifecycle only: the worker runs until its handle asks it to
// stop, and reports how it ended. Samples, queries and the retention sweep join it with
// the metrics store.
//
// MetricWorkerError is one byte; its texts are those of the metric codes of
// ProcessMetricsError (which passes them on).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async/task_handle.hpp"
#include "async/watch_value.hpp"
#include "persistence/database.hpp"

namespace kestrum {

enum class MetricWorkerError : std::uint8_t {
  QueueClosed = 0,      // "metric command queue is closed"
  DatabaseBusy = 1,     // "metric database is busy"
  ConstraintFailed = 2, // "metric constraint failed"
  StorageFailed = 3,    // "metric storage failed"
  TaskFailed = 4,       // "metric worker task failed"
};

[[nodiscard]] std::string error_text(MetricWorkerError error);
// The variant name, e.g. `QueueClosed`.
[[nodiscard]] std::string error_debug(MetricWorkerError error);

// How the worker ended (or why it could not be stopped).
using MetricWorkerEnd = std::expected<void, MetricWorkerError>;

// The handle through which the server talks to the worker. Cheap to copy; thread-safe.
class MetricWorkerHandle {
public:
  // Asks the worker to stop; QueueClosed when it has already ended.
  [[nodiscard]] boost::asio::awaitable<MetricWorkerEnd> shutdown() const;

  // Waits for the worker's end: its own status, or TaskFailed when the task failed or
  // was cancelled.
  [[nodiscard]] boost::asio::awaitable<MetricWorkerEnd> wait_end() const;

private:
  friend std::expected<MetricWorkerHandle, MetricWorkerError>
  start_metric_worker(const boost::asio::any_io_executor& executor, Database db,
                      std::size_t parallelism);

  MetricWorkerHandle(std::shared_ptr<WatchValue<bool>> stop, TaskHandle<MetricWorkerEnd> task)
      : stop_(std::move(stop)), task_(std::move(task)) {}

  std::shared_ptr<WatchValue<bool>> stop_;
  TaskHandle<MetricWorkerEnd> task_;
};

// Starts the worker on `executor` for the main database `db`, sized by the available
// `parallelism`.
[[nodiscard]] std::expected<MetricWorkerHandle, MetricWorkerError>
start_metric_worker(const boost::asio::any_io_executor& executor, Database db,
                    std::size_t parallelism);

} // namespace kestrum
