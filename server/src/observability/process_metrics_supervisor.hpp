#pragma once

// The process metrics supervisor: owns the sampling loop (observability/minute_sampler),
// which samples the server process on every wall-clock minute and hands each completed
// minute to the metric store through its MetricSink, and samples more often while
// realtime viewers watch. The serve body opens the source, starts the supervisor,
// watches the loop's end (watch_process_metrics_worker) and shuts it down at the end.
// A loop that fails or is cancelled reports nothing, which its watcher takes as
// "process metrics task failed".

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async/one_shot.hpp"
#include "async/task_handle.hpp"
#include "async/watch_value.hpp"
#include "observability/metric_sink.hpp"
#include "observability/minute_sampler.hpp"
#include "observability/process_metrics.hpp"
#include "observability/process_tasks.hpp"

namespace kestrum {

// The source of the process figures: a sampler of this process whose disk figures are
// those of the volume holding `data_root`. The error is a display text.
[[nodiscard]] std::expected<std::unique_ptr<ProcessSampler>, std::string>
open_process_metrics(std::optional<std::filesystem::path> data_root = std::nullopt);

// The sampler's interval: 60 s, or the whole number of seconds from 1 to 59 that
// `variable_value` (the environment variable below; null when unset) names, so that an
// end-to-end test sees what a minute boundary does within seconds. Anything else in the
// variable is ignored. The serve body rolls the activity counters over at the same
// interval. The stored buckets stay minutes whatever the interval: the metric worker
// adds the later samples of a minute into its bucket.
inline constexpr std::string_view kMetricSampleSecondsVariable = "KESTRUM_METRIC_SAMPLE_SECONDS";
[[nodiscard]] std::chrono::seconds metric_sample_interval(const char* variable_value);

struct ProcessMetricsConfig {
  std::unique_ptr<ProcessSampler> sampler;
  std::filesystem::path directory; // whose volume's space is reported: the data root
  // The loop's clocks; none: the system clocks.
  std::shared_ptr<const MetricsClock> clock;
};

class ProcessMetricsSupervisor {
public:
  struct Started {
    std::unique_ptr<ProcessMetricsSupervisor> supervisor;
    OneShotReceiver<ProcessMetricsEnd> worker_end; // for watch_process_metrics_worker
  };

  // Starts the loop on `executor` with the minute `interval` (60 s in the server).
  // IntervalNotPositive when `interval` is not positive.
  [[nodiscard]] static std::expected<Started, ProcessMetricsError>
  start(const boost::asio::any_io_executor& executor, ProcessMetricsConfig config,
        std::shared_ptr<const MetricSink> sink, std::chrono::milliseconds interval);

  // Stops the loop and waits for its end. Prints "process metrics supervisor failed: "
  // and the error when the loop's task failed.
  [[nodiscard]] boost::asio::awaitable<void> shutdown();

  // The host, described once at start; none when it lists no processor.
  [[nodiscard]] const std::optional<HardwareDescription>& hardware() const noexcept {
    return hardware_;
  }
  // The latest sample published for the realtime views.
  [[nodiscard]] const std::shared_ptr<WatchValue<ProcessSample>>& live_snapshot() const noexcept {
    return live_snapshot_;
  }
  // Viewer count, cadence mode and the KPI source slot.
  [[nodiscard]] const std::shared_ptr<SamplerSharedState>& shared_state() const noexcept {
    return shared_;
  }

private:
  ProcessMetricsSupervisor() = default;

  std::optional<HardwareDescription> hardware_;
  std::shared_ptr<WatchValue<ProcessSample>> live_snapshot_;
  std::shared_ptr<SamplerSharedState> shared_;
  std::shared_ptr<WatchValue<bool>> stop_;
  std::optional<TaskHandle<void>> worker_;
};

} // namespace kestrum
