#pragma once

// The realtime hub: one per process, it makes the live metrics documents of the
// dashboard while somebody watches and keeps the day's KPI minute history.
//
// While at least one RealtimeSubscription exists, the publisher task has the process
// metrics sampler sample every few seconds (its viewer count is 1) and turns each new
// process sample into the next RealtimeMetricsSnapshot: the service's status sample,
// the counters, the traffic and disk rates (averaged over up to the last minute, and
// measured from the activation, never from an earlier active period), the process
// figures and the activity's last points. Each document also becomes a point of the KPI
// history. With no subscription the publisher and the sampler both sleep: nothing is
// sampled.
//
// Viewers read only the latest document (a watch value, never a queue), so a slow viewer
// skips documents. A new viewer gets the latest document at once, the "initializing"
// one (sequence 0) before the first publish. Documents are numbered within the hub's
// epoch, a random version-4 UUID drawn at start, so a viewer tells a restart apart.
//
// The hub installs its minute KPI source into the sampler: once a minute it adds the
// point of the minute that has just ended (dropped while live points of the current
// minute run) and hands the same figures to the metric store.
//
// The publisher ends on shutdown, when the sampler's live samples end, or when the
// sequence cannot grow; a subscription's changed() then answers false. Thread-safe.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "admin/live/realtime_figures.hpp"
#include "admin/realtime_metrics_snapshot.hpp"
#include "async/shutdown_watch.hpp"
#include "async/task_handle.hpp"
#include "async/wake_bell.hpp"
#include "async/watch_value.hpp"
#include "metrics/kpi_history.hpp"
#include "observability/minute_sampler.hpp"
#include "service/live_status_snapshot.hpp"

namespace kestrum {

struct RealtimeHubInputs {
  // The sampler's live samples; null: no document is ever published.
  std::shared_ptr<WatchValue<ProcessSample>> process_samples;
  // Its viewer count, cadence mode and KPI source slot; null: none.
  std::shared_ptr<SamplerSharedState> sampler;
  std::optional<HardwareDescription> hardware;
  std::shared_ptr<const ActivityHistory> activity; // null: zero activity figures
  // The configured session limit, read at each document; null: the capacity is unknown.
  std::shared_ptr<const std::atomic<std::uint64_t>> user_capacity;
  StatusSnapshotFactory service;                   // empty: no service figures
  std::shared_ptr<ShutdownWatch> shutdown;         // null: never stops on its own
  std::size_t kpi_points = 1440;
  // Wall clock in Unix seconds and the monotonic clock; empty: the system clocks.
  std::function<std::int64_t()> wall_seconds;
  std::function<std::chrono::steady_clock::time_point()> monotonic;
};

class RealtimeHub;

// One viewer: holding it keeps the publisher publishing.
class RealtimeSubscription {
public:
  RealtimeSubscription(const RealtimeSubscription&) = delete;
  RealtimeSubscription& operator=(const RealtimeSubscription&) = delete;
  RealtimeSubscription(RealtimeSubscription&& other) noexcept;
  RealtimeSubscription& operator=(RealtimeSubscription&& other) noexcept;
  ~RealtimeSubscription();

  // The latest document, marked seen.
  [[nodiscard]] std::shared_ptr<const RealtimeMetricsSnapshot> current();
  // Waits for a document newer than the last one seen; false once the publisher ended.
  [[nodiscard]] boost::asio::awaitable<bool> changed();
  // Looks without waiting (for a task that waits on its own bell).
  [[nodiscard]] WatchPoll poll();
  // True once the publisher has ended.
  [[nodiscard]] bool ended() const;

private:
  friend class RealtimeHub;
  RealtimeSubscription(std::shared_ptr<RealtimeHub> hub,
                       WatchSubscription<std::shared_ptr<const RealtimeMetricsSnapshot>> watch);
  void release() noexcept;

  std::shared_ptr<RealtimeHub> hub_;
  std::optional<WatchSubscription<std::shared_ptr<const RealtimeMetricsSnapshot>>> watch_;
};

class RealtimeHub : public std::enable_shared_from_this<RealtimeHub> {
public:
  struct Started {
    std::shared_ptr<RealtimeHub> hub;
    TaskHandle<void> publisher;
  };

  // Creates the hub with its first document, installs its KPI source into the sampler
  // and spawns the publisher on `executor`.
  [[nodiscard]] static Started start(const boost::asio::any_io_executor& executor,
                                     RealtimeHubInputs inputs);

  // A new viewer (wakes the publisher).
  [[nodiscard]] RealtimeSubscription subscribe();
  // The same, ringing `bell` at every new document.
  [[nodiscard]] RealtimeSubscription subscribe_with(std::shared_ptr<WakeBell> bell);

  [[nodiscard]] const std::array<std::uint8_t, 16>& epoch() const noexcept { return epoch_; }
  [[nodiscard]] std::uint64_t subscribers() const noexcept { return subscribers_.load(); }

  // The dashboard history: the KPI series, then the activity series with every point.
  [[nodiscard]] DashboardHistoryDocument dashboard_history() const;
  // Replaces the KPI history (the rebuild from stored minutes at start).
  void replace_kpi_history(KpiHistory history);
  // Adds one point to the KPI history.
  void push_kpi(std::string_view sampled_at_utc, const RealtimeKpiSample& sample);

  // Public for make_shared; use start().
  RealtimeHub(RealtimeHubInputs inputs, std::array<std::uint8_t, 16> epoch,
              boost::asio::any_io_executor executor);

private:
  friend class RealtimeSubscription;
  friend boost::asio::awaitable<void> run_realtime_publisher(std::shared_ptr<RealtimeHub> hub);
  friend class RealtimeKpiSampler;

  void viewer_changed(bool added) noexcept;
  [[nodiscard]] std::int64_t wall_seconds() const;
  [[nodiscard]] std::chrono::steady_clock::time_point monotonic() const;
  [[nodiscard]] std::uint64_t uptime_seconds() const;
  void store_service_figures(const ServiceFigures& figures);
  [[nodiscard]] ServiceFigures service_figures() const;
  [[nodiscard]] ServerCountersSnapshot counters() const;

  RealtimeHubInputs inputs_;
  std::array<std::uint8_t, 16> epoch_;
  std::chrono::steady_clock::time_point started_at_;
  std::atomic<std::uint64_t> subscribers_{0};
  boost::asio::any_io_executor executor_;
  std::shared_ptr<WakeBell> bell_; // the publisher's wake-up
  WatchValue<std::shared_ptr<const RealtimeMetricsSnapshot>> latest_;
  std::atomic<bool> ended_{false};

  mutable std::mutex kpi_mutex_;
  KpiHistory kpi_;

  mutable std::mutex service_mutex_;
  ServiceFigures service_;
};

// The publisher task (see the file comment).
boost::asio::awaitable<void> run_realtime_publisher(std::shared_ptr<RealtimeHub> hub);

} // namespace kestrum
