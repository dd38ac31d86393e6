#pragma once

// The two reads of `metric_buckets`. The KPI history gives the minute rows with their KPI
// columns from a given time on, to refill the dashboard's in-memory history at start.
// The statistics history gives the CPU and memory buckets of one of four ranges: each
// part of the range from the widest width the roll-up has produced for it, so no span is
// listed twice and none is missing (a bucket belongs to the segment its end falls in).

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "metrics/metric_bucket.hpp"
#include "observability/metric_sink.hpp"
#include "persistence/sqlite/sqlite.hpp"

namespace kestrum {

struct KpiHistoryRow {
  std::int64_t bucket_start_utc = 0;
  double cpu_average = 0.0;
  double memory_average = 0.0;
  // A NULL or negative stored count reads as absent.
  MinuteKpis kpis;

  friend bool operator==(const KpiHistoryRow&, const KpiHistoryRow&) = default;
};

enum class StatisticsRange : std::uint8_t { Day, Week, Month, Quarter };

// 86400, 604800, 2592000, 7776000.
[[nodiscard]] std::int64_t range_span_seconds(StatisticsRange range) noexcept;
// "24h", "7d", "30d", "90d".
[[nodiscard]] std::string_view range_label(StatisticsRange range) noexcept;
// The range whose label is exactly `label`.
[[nodiscard]] std::optional<StatisticsRange> range_from_label(std::string_view label) noexcept;

// The minute rows starting at or after `since`, oldest first.
[[nodiscard]] std::expected<std::vector<KpiHistoryRow>, MetricError>
load_kpi_history(Connection& connection, std::int64_t since);

// The buckets of `range` ending after max(now − span, now − retention) and at or before
// `now`, in strictly ascending start order. ConstraintFailed for an overflow or a stored
// bucket that breaks the bucket rules; StorageFailed for two buckets with one start.
[[nodiscard]] std::expected<std::vector<MetricBucket>, MetricError>
load_statistics_history(Connection& connection, std::int64_t now, std::uint32_t retention_days,
                        StatisticsRange range);

// Appends the buckets of `width` whose end lies in (from, to].
[[nodiscard]] std::expected<void, MetricError>
query_metric_buckets(Connection& connection, std::vector<MetricBucket>& out, std::int64_t width,
                     std::int64_t from, std::int64_t to);

} // namespace kestrum
