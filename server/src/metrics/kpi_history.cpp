/*
 * Keeps the recent KPI points in memory, one deque per series, and converts stored minute rows
 * into such points. Live samples and stored rows both pass through push_at, which applies the
 * rules on order, age and count. The sample's fields, values_of and kKpiSeriesIds share one order,
 * and the index in it is all that ties a value to its series. Time must not run backwards between
 * calls, since an older point is dropped.
 */
#include "metrics/kpi_history.hpp"

#include <stdexcept>
#include <string>

#include "core/utc_millis.hpp"

namespace kestrum {
namespace {

std::array<std::optional<double>, kKpiSeriesCount> values_of(const RealtimeKpiSample& s) {
  return {s.online_users,
          s.committed_files,
          s.connected_links,
          s.cpu_percent,
          s.resident_memory_bytes,
          s.receive_bytes_per_second,
          s.transmit_bytes_per_second,
          s.disk_read_bytes_per_second,
          s.disk_write_bytes_per_second,
          s.disk_free_bytes};
}

} // namespace

RealtimeKpiSample kpi_sample_of(const MinuteKpis& kpis, std::optional<double> cpu_percent,
                                std::optional<double> resident_memory_bytes) {
  return {kpis.online_users,
          kpis.committed_files,
          kpis.connected_links,
          cpu_percent,
          resident_memory_bytes,
          kpis.receive_bytes_per_second,
          kpis.transmit_bytes_per_second,
          kpis.disk_read_bytes_per_second,
          kpis.disk_write_bytes_per_second,
          kpi_value(kpis.disk_free_bytes)};
}

RealtimeKpiSample kpi_sample_of_row(const KpiHistoryRow& row) {
  return kpi_sample_of(row.kpis, row.cpu_average, row.memory_average);
}

// An absent count stays absent and does not become 0. Counts above 2^53 may lose their last digits
// as a double.
std::optional<double> kpi_value(std::optional<std::uint64_t> count) noexcept {
  return count ? std::optional<double>(static_cast<double>(*count)) : std::nullopt;
}

// Plain division rounds toward zero and would put -1 in minute 0. Here -1 gives -(60 / 60) = -1,
// -60 gives -(119 / 60) = -1 and -61 gives -(120 / 60) = -2.
std::int64_t unix_minute(std::int64_t unix_seconds) noexcept {
  return unix_seconds >= 0 ? unix_seconds / 60 : -((-unix_seconds + 59) / 60);
}

// A limit of 0 becomes 1, because push_at makes room by removing the front point, and an empty
// deque has none.
KpiHistory::KpiHistory(std::size_t max_points, std::uint64_t cadence_seconds)
    : max_points_(max_points == 0 ? 1 : max_points), cadence_seconds_(cadence_seconds) {}

void KpiHistory::push(std::string_view sampled_at_utc, const RealtimeKpiSample& sample) {
  // Our stamps carry whole seconds; the millisecond reader checks the calendar.
  std::optional<std::int64_t> millis;
  if (sampled_at_utc.size() == 20 && sampled_at_utc.back() == 'Z') {
    std::string with_fraction(sampled_at_utc.substr(0, 19));
    with_fraction += ".000Z";
    millis = parse_utc_millis(with_fraction);
  }
  if (!millis) {
    throw std::logic_error("internally generated metric timestamps are RFC3339");
  }
  push_at(*millis / 1000, sample);
}

void KpiHistory::push_at(std::int64_t at, const RealtimeKpiSample& sample) {
  // An equal time is let through and overwrites the point.
  if (last_at_ && at < *last_at_) {
    return;
  }
  // Must be worked out before last_at_ moves to the new time, or every point would seem to repeat
  // its minute.
  const bool same_minute = last_at_ && unix_minute(*last_at_) == unix_minute(at);
  last_at_ = at;
  const std::int64_t cutoff = at - kSpanSeconds;
  const auto values = values_of(sample);
  for (std::size_t i = 0; i < kKpiSeriesCount; ++i) {
    std::deque<Point>& points = series_[i];
    // A point exactly 86400 seconds old stays.
    while (!points.empty() && points.front().at < cutoff) {
      points.pop_front();
    }
    if (!points.empty() && same_minute) {
      // An absent value overwrites too, so every series keeps the same times.
      points.back() = Point{at, values[i]};
      continue;
    }
    if (points.size() >= max_points_) {
      points.pop_front();
    }
    points.push_back(Point{at, values[i]});
  }
}

std::vector<MetricSeries> KpiHistory::series() const {
  std::vector<MetricSeries> out;
  out.reserve(kKpiSeriesCount);
  for (std::size_t i = 0; i < kKpiSeriesCount; ++i) {
    MetricSeries series{kKpiSeriesIds[i], cadence_seconds_, {}};
    series.points.reserve(series_[i].size());
    for (const Point& point : series_[i]) {
      series.points.push_back(MetricPoint{utc_seconds_text(point.at), point.value});
    }
    out.push_back(std::move(series));
  }
  return out;
}

KpiHistory rebuild_kpi_history(std::span<const KpiHistoryRow> rows, std::size_t max_points) {
  KpiHistory history(max_points);
  for (const KpiHistoryRow& row : rows) {
    // push_at drops a row older than the one before it, so the rows must come oldest first, as
    // load_kpi_history returns them.
    history.push_at(row.bucket_start_utc, kpi_sample_of_row(row));
  }
  return history;
}

void restore_activity_minutes(ActivityHistory& activity, std::span<const KpiHistoryRow> rows) {
  std::vector<MinuteCounter::Minute> searches;
  std::vector<MinuteCounter::Minute> transfers;
  std::vector<MinuteCounter::Minute> browses;
  for (const KpiHistoryRow& row : rows) {
    // The three counts are tested apart, since a row may hold one and lack another.
    if (row.kpis.searches) {
      searches.push_back({row.bucket_start_utc, *row.kpis.searches});
    }
    if (row.kpis.transfers) {
      transfers.push_back({row.bucket_start_utc, *row.kpis.transfers});
    }
    if (row.kpis.browses) {
      browses.push_back({row.bucket_start_utc, *row.kpis.browses});
    }
  }
  activity.searches.restore_minutes(searches);
  activity.transfers.restore_minutes(transfers);
  activity.browses.restore_minutes(browses);
}

DashboardHistoryDocument dashboard_history_document(const KpiHistory& history,
                                                    std::span<const MetricSeries> activity) {
  DashboardHistoryDocument document{history.series()};
  document.series.insert(document.series.end(), activity.begin(), activity.end());
  return document;
}

} // namespace kestrum
