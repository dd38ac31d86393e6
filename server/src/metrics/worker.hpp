#pragma once

// The metric worker: the single writer and reader of `metric_buckets`. It stores one
// 60-second bucket per completed minute, runs the maintenance pass and the log retention
// passes after each sample, and answers the KPI and statistics history queries. It keeps one
// connection to the main database for its life and handles one command at a time, each
// on a thread of the blocking pool, so its writes never race each other.
//
// Everything reaches it through MetricWorkerHandle: a cheap copy that holds the sending
// side of the bounded command queue (senders wait for room; nothing is refused), the
// retention values the settings applies store, and the worker task. When every handle is
// gone the queue closes and the worker ends "stopped".
//
// How it ends (MetricWorkerEnd): "stopped" (the success value) after Shutdown or the last
// handle; otherwise the error that ended it: a connection that cannot be opened or a
// failed minute insert other than a busy database. A busy or locked database while a
// minute is stored loses that minute only: the sender gets DatabaseBusy, one line is
// written and the worker goes on, since another connection's long write must not stop
// the server. A failed history query answers its caller with the error and the worker
// goes on.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async/blocking_pool.hpp"
#include "async/task_handle.hpp"
#include "metrics/history.hpp"
#include "metrics/maintenance.hpp"
#include "observability/metric_sink.hpp"
#include "persistence/database/database.hpp"

namespace kestrum {

using MetricWorkerEnd = std::expected<void, MetricError>;

// Where the worker's plain lines go and what monotonic clock gates the duplicate line;
// standard error and the steady clock in the server.
//
// `sample_interval` is the sampler's. At a minute (the server's), the first sample of a
// minute stands for it and a later one is a duplicate. A shorter one (a test's, from
// KESTRUM_METRIC_SAMPLE_SECONDS) adds every sample of a minute to that minute's bucket,
// so that what a later sample saw is stored within seconds too: the bucket's sample
// count, CPU and memory averages and maxima take it in, its searches, transfers and
// browses add up (saturating below 2^63), and its other figures become the latest
// sample's where that has them.
struct MetricWorkerOptions {
  MetricLineWriter write_line;
  std::function<std::chrono::steady_clock::time_point()> monotonic_now;
  std::chrono::seconds sample_interval{60};
};

namespace metric_worker_detail {
struct Shared;
struct Commands;
} // namespace metric_worker_detail

class MetricWorkerHandle final : public MetricSink {
public:
  // Stores one completed minute (the sink the process metrics supervisor uses).
  [[nodiscard]] boost::asio::awaitable<MinuteInsertResult>
  record_minute(CompletedMinuteSample sample) const override;

  [[nodiscard]] boost::asio::awaitable<std::expected<std::vector<KpiHistoryRow>, MetricError>>
  load_kpi_history(std::int64_t since) const;
  [[nodiscard]] boost::asio::awaitable<std::expected<std::vector<MetricBucket>, MetricError>>
  load_statistics_history(std::int64_t now, std::uint32_t retention_days,
                          StatisticsRange range) const;

  // The logging retention (never 0) and the folder whose old log files each minute
  // prunes (none: no log pass).
  void configure_logs(std::uint32_t retention_days,
                      std::optional<std::filesystem::path> logs_folder) const;
  // The logging retention alone, as the logging settings store it.
  void set_retention_days(std::uint32_t days) const;
  [[nodiscard]] std::uint32_t retention_days() const;
  // The channel log retention; 0 is read as 90.
  void set_channel_log_retention_days(std::uint32_t days) const;
  // The cell behind it, for the settings applies to store into.
  [[nodiscard]] std::shared_ptr<std::atomic<std::uint32_t>> channel_log_retention_cell() const;

  // Asks the worker to stop; QueueClosed when it has already ended.
  [[nodiscard]] boost::asio::awaitable<MetricWorkerEnd> shutdown() const;
  // Waits for the worker's end: its own status, or TaskFailed when the task failed or
  // was cancelled.
  [[nodiscard]] boost::asio::awaitable<MetricWorkerEnd> wait_end() const;

private:
  friend std::expected<MetricWorkerHandle, MetricError>
  start_metric_worker(const boost::asio::any_io_executor& executor, BlockingPool& pool,
                      Database db, std::size_t queue_capacity, MetricWorkerOptions options);

  MetricWorkerHandle(std::shared_ptr<metric_worker_detail::Shared> shared,
                     std::shared_ptr<metric_worker_detail::Commands> commands,
                     TaskHandle<MetricWorkerEnd> task)
      : shared_(std::move(shared)), commands_(std::move(commands)), task_(std::move(task)) {}

  std::shared_ptr<metric_worker_detail::Shared> shared_;
  std::shared_ptr<metric_worker_detail::Commands> commands_;
  TaskHandle<MetricWorkerEnd> task_;
};

// Starts the worker on `executor`, its database work on `pool`, with a queue of
// `queue_capacity` commands (the server passes its processor count).
[[nodiscard]] std::expected<MetricWorkerHandle, MetricError>
start_metric_worker(const boost::asio::any_io_executor& executor, BlockingPool& pool, Database db,
                    std::size_t queue_capacity, MetricWorkerOptions options = {});

} // namespace kestrum
