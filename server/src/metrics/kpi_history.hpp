#pragma once

// The dashboard's minute history of the last day: ten KPI series (online users,
// committed files, connected links, CPU, resident memory, receive and transmit rates,
// disk read and write rates, free disk bytes), one point per minute, in memory only.
//
// Points come from two writers: the realtime publisher adds one with every document it
// publishes while someone watches, and the minute sampler adds one for the minute that
// has just ended. A point older than the newest accepted one is ignored, so the
// sampler's point for the previous minute is dropped while live points run; a second
// point within the newest point's minute overwrites it. A series keeps at most
// `max_points` points and nothing older than a day before its newest point.
//
// Not thread-safe by itself: the realtime hub keeps it behind its own lock. Points keep
// Unix seconds; the texts are written only when the series are copied out.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "metrics/history.hpp"
#include "observability/counters.hpp"
#include "observability/metric_series.hpp"

namespace kestrum {

// The ten values of one point, in the order of the series.
struct RealtimeKpiSample {
  std::optional<double> online_users;
  std::optional<double> committed_files;
  std::optional<double> connected_links;
  std::optional<double> cpu_percent;
  std::optional<double> resident_memory_bytes;
  std::optional<double> receive_bytes_per_second;
  std::optional<double> transmit_bytes_per_second;
  std::optional<double> disk_read_bytes_per_second;
  std::optional<double> disk_write_bytes_per_second;
  std::optional<double> disk_free_bytes;

  friend bool operator==(const RealtimeKpiSample&, const RealtimeKpiSample&) = default;
};

inline constexpr std::size_t kKpiSeriesCount = 10;
// The series ids in the order they are kept and written.
inline constexpr std::array<MetricId, kKpiSeriesCount> kKpiSeriesIds{
    MetricId::OnlineUsers,           MetricId::CommittedFiles,
    MetricId::ConnectedLinks,        MetricId::CpuPercent,
    MetricId::ResidentMemoryBytes,   MetricId::ReceiveBytesPerSecond,
    MetricId::TransmitBytesPerSecond, MetricId::DiskReadBytesPerSecond,
    MetricId::DiskWriteBytesPerSecond, MetricId::DiskFreeBytes,
};

// The sample of one minute's KPI figures with the process's CPU and memory.
[[nodiscard]] RealtimeKpiSample kpi_sample_of(const MinuteKpis& kpis,
                                              std::optional<double> cpu_percent,
                                              std::optional<double> resident_memory_bytes);
// The sample of a stored minute row: its KPI columns with the row's CPU and memory.
[[nodiscard]] RealtimeKpiSample kpi_sample_of_row(const KpiHistoryRow& row);

// A count as a series value.
[[nodiscard]] std::optional<double> kpi_value(std::optional<std::uint64_t> count) noexcept;
// The minute a Unix second falls in, counted from 1970 (rounded down, before it too).
[[nodiscard]] std::int64_t unix_minute(std::int64_t unix_seconds) noexcept;

class KpiHistory {
public:
  static constexpr std::int64_t kSpanSeconds = 86400;

  explicit KpiHistory(std::size_t max_points = 1440, std::uint64_t cadence_seconds = 60);

  // Adds the point stamped `sampled_at_utc` ("YYYY-MM-DDTHH:MM:SSZ", as the server
  // writes it). Throws std::logic_error for any other text: every stamp is our own.
  void push(std::string_view sampled_at_utc, const RealtimeKpiSample& sample);
  // The same for a point stamped `unix_seconds`.
  void push_at(std::int64_t unix_seconds, const RealtimeKpiSample& sample);

  // The ten series with every point, oldest first.
  [[nodiscard]] std::vector<MetricSeries> series() const;
  [[nodiscard]] std::uint64_t cadence_seconds() const noexcept { return cadence_seconds_; }

private:
  struct Point {
    std::int64_t at = 0;
    std::optional<double> value;
  };

  std::size_t max_points_;
  std::uint64_t cadence_seconds_;
  std::optional<std::int64_t> last_at_;
  std::array<std::deque<Point>, kKpiSeriesCount> series_;
};

// A history of `max_points` rebuilt from stored minute rows, in their order, each
// stamped with its minute's start.
[[nodiscard]] KpiHistory rebuild_kpi_history(std::span<const KpiHistoryRow> rows,
                                             std::size_t max_points = 1440);

// Puts the stored minutes' search, transfer and browse counts (rows in their order; a
// row without a count gives no minute) before the minutes `activity` holds, so the
// dashboard's activity series cover the last day across a restart.
void restore_activity_minutes(ActivityHistory& activity, std::span<const KpiHistoryRow> rows);

// The dashboard history: the ten KPI series followed by the three activity series.
[[nodiscard]] DashboardHistoryDocument
dashboard_history_document(const KpiHistory& history, std::span<const MetricSeries> activity);

} // namespace kestrum
