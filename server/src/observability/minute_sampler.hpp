#pragma once

// The sampling loop of the process metrics supervisor: it wakes on every wall-clock
// minute boundary, samples the process, asks the KPI source (when one is installed) for
// the minute's figures within one cadence, and hands the completed minute to the metric
// store through its MetricSink. While realtime viewers are connected it also samples
// every 2, 5 or 10 seconds, slowing down when sampling is slow or late and speeding up
// again after three fast samples, and publishes each sample to the live snapshot.
//
// The pieces with rules of their own are separate and pure: the delay to the next
// boundary, the time-weighted CPU smoothing over the last cadence, the realtime cadence
// steps, and the rate window that turns byte totals into per-second rates.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "async/watch_value.hpp"
#include "observability/metric_sink.hpp"
#include "observability/process_metrics.hpp"

namespace kestrum {

// Wall clock and monotonic clock of the sampler; the system clocks in the server.
class MetricsClock {
public:
  virtual ~MetricsClock() = default;
  [[nodiscard]] virtual std::chrono::system_clock::time_point wall_now() const = 0;
  [[nodiscard]] virtual std::chrono::steady_clock::time_point monotonic_now() const = 0;
};

class SystemMetricsClock final : public MetricsClock {
public:
  [[nodiscard]] std::chrono::system_clock::time_point wall_now() const override {
    return std::chrono::system_clock::now();
  }
  [[nodiscard]] std::chrono::steady_clock::time_point monotonic_now() const override {
    return std::chrono::steady_clock::now();
  }
};

// Supplies the KPI figures of a minute; installed by the dashboard's KPI history.
class MinuteKpiSource {
public:
  virtual ~MinuteKpiSource() = default;
  [[nodiscard]] virtual boost::asio::awaitable<MinuteKpis>
  collect_minute_kpis(ProcessSample sample) = 0;
};

// What the loop shares with the administration views.
struct SamplerSharedState {
  // The number of connected realtime viewers; the views set it, which wakes the loop.
  WatchValue<std::uint64_t> realtime_subscribers{0};
  // 0, 1 or 2: realtime sampling every 2, 5 or 10 seconds; 0 while nobody watches.
  std::atomic<std::uint8_t> realtime_cadence_mode{0};

  void install_kpi_source(std::shared_ptr<MinuteKpiSource> source);
  [[nodiscard]] std::shared_ptr<MinuteKpiSource> kpi_source() const;

private:
  mutable std::mutex kpi_mutex_;
  std::shared_ptr<MinuteKpiSource> kpi_source_;
};

// The time from `since_epoch` to the next multiple of `cadence` (a whole cadence on an
// exact multiple); none for a zero cadence or a time before the epoch.
[[nodiscard]] std::optional<std::chrono::nanoseconds>
delay_to_boundary(std::chrono::nanoseconds since_epoch, std::chrono::nanoseconds cadence);

// Time-weighted mean of the Current CPU readings of the last window: each entry weighs
// the time since the entry before it. Readings that are not Current pass unchanged.
class CpuSmoothing {
public:
  [[nodiscard]] MetricReading<double> smooth(MetricReading<double> reading,
                                             std::chrono::steady_clock::time_point now,
                                             std::chrono::nanoseconds window);

private:
  struct Entry {
    std::chrono::steady_clock::time_point at;
    double value;
    std::chrono::nanoseconds interval;
  };
  std::deque<Entry> entries_;
  std::optional<std::chrono::steady_clock::time_point> last_;
};

// The realtime interval: one step slower at once after a slow or late sample, one step
// faster after three fast samples in a row.
class RealtimeCadence {
public:
  [[nodiscard]] std::uint8_t mode() const noexcept { return mode_; }
  [[nodiscard]] std::chrono::seconds interval() const noexcept;
  // Fast: the sample cost less than the interval and started less than a quarter of it
  // late.
  void record(std::chrono::nanoseconds cost, std::chrono::nanoseconds lateness) noexcept;
  void reset() noexcept {
    mode_ = 0;
    fast_streak_ = 0;
  }

private:
  std::uint8_t mode_ = 0;
  std::uint8_t fast_streak_ = 0;
};

// Per-second rates from a running byte total, measured over about the last minute.
class RateWindow {
public:
  struct Rate {
    bool had_earlier_sample = false;
    std::uint64_t per_second = 0;
    friend bool operator==(const Rate&, const Rate&) = default;
  };
  [[nodiscard]] Rate push_and_rate(std::chrono::steady_clock::time_point now, std::uint64_t total);

private:
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>> samples_;
};

// How the loop ended: success after a shutdown signal, else the error that ended it.
using MinuteSamplerEnd = std::expected<void, ProcessMetricsError>;

// Where the loop writes its diagnostic line (the KPI time-out).
struct MinuteSamplerInputs {
  std::chrono::nanoseconds cadence{std::chrono::seconds(60)};
  std::shared_ptr<const MetricsClock> clock;
  std::unique_ptr<ProcessSampler> probe;
  std::shared_ptr<const MetricSink> sink;
  std::shared_ptr<WatchValue<ProcessSample>> live_snapshot;
  std::shared_ptr<WatchValue<bool>> stop;
  std::shared_ptr<SamplerSharedState> shared;
};

// The loop; see the file comment. A DatabaseBusy answer of the sink loses that minute
// only; any other sink error ends the loop with it.
boost::asio::awaitable<MinuteSamplerEnd> run_minute_kpi_sampler(MinuteSamplerInputs inputs);

} // namespace kestrum
