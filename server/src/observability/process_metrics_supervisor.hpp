#pragma once

// The process metrics supervisor: owns the process metrics worker, which samples the
// server process (ProcessSampler) once per interval for the dashboard and the metric
// worker. The serve body opens the source, starts the supervisor, watches the worker's
// end (watch_process_metrics_worker) and shuts it down at the end.
//
// What exists so far is the lifecycle: the worker runs until the supervisor stops it
// and then reports a clean end; taking and storing samples joins it with the metrics
// store. A worker that fails or is cancelled reports nothing, which its watcher takes
// as "process metrics task failed".

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async/one_shot.hpp"
#include "async/task_handle.hpp"
#include "async/watch_value.hpp"
#include "observability/metric_worker.hpp"
#include "observability/process_metrics.hpp"
#include "observability/process_tasks.hpp"

namespace kestrum {

// The source of the process figures: a sampler of this process. The error is a display
// text.
[[nodiscard]] std::expected<std::unique_ptr<ProcessSampler>, std::string> open_process_metrics();

struct ProcessMetricsConfig {
  std::unique_ptr<ProcessSampler> sampler;
  std::filesystem::path directory; // whose volume's space is reported: the data root
};

class ProcessMetricsSupervisor {
public:
  struct Started {
    std::unique_ptr<ProcessMetricsSupervisor> supervisor;
    OneShotReceiver<ProcessMetricsEnd> worker_end; // for watch_process_metrics_worker
  };

  // Starts the worker on `executor`. IntervalNotPositive when `interval` is not
  // positive.
  [[nodiscard]] static std::expected<Started, ProcessMetricsError>
  start(const boost::asio::any_io_executor& executor, ProcessMetricsConfig config,
        MetricWorkerHandle metric_worker, std::chrono::milliseconds interval);

  // Stops the worker and waits for its end. Prints "process metrics supervisor failed: "
  // and the error when the worker task failed.
  [[nodiscard]] boost::asio::awaitable<void> shutdown();

private:
  ProcessMetricsSupervisor(ProcessMetricsConfig config, MetricWorkerHandle metric_worker,
                           std::shared_ptr<WatchValue<bool>> stop, TaskHandle<void> worker)
      : config_(std::move(config)), metric_worker_(std::move(metric_worker)),
        stop_(std::move(stop)), worker_(std::move(worker)) {}

  ProcessMetricsConfig config_;
  MetricWorkerHandle metric_worker_;
  std::shared_ptr<WatchValue<bool>> stop_;
  TaskHandle<void> worker_;
};

} // namespace kestrum
