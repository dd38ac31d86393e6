/*
 * Reads stored metric buckets back, as minute rows for the KPI history or as mixed widths for the
 * statistics. Each query hands its rows to a callback that decodes and checks them, and a row that
 * fails there fails the whole read. load_statistics_history cuts its range into segments at the
 * cutoffs maintenance uses for the roll-ups, has query_metric_buckets append each segment to one
 * vector, and then checks the order of the joined result.
 */
#include "metrics/history.hpp"

#include <algorithm>

#include "metrics/maintenance.hpp"

namespace kestrum {
namespace {

// read_kpi_row takes these columns by position, 0 to 13, so a change of order here needs the same
// change there.
constexpr std::string_view kKpiRows =
    "SELECT bucket_start_utc,cpu_average,memory_average,online_users,committed_files,"
    "connected_links,receive_bytes_per_second,transmit_bytes_per_second,searches,transfers,"
    "browses,disk_read_bytes_per_second,disk_write_bytes_per_second,disk_free_bytes FROM "
    "metric_buckets WHERE bucket_width_seconds=60 AND bucket_start_utc>=?1 ORDER BY "
    "bucket_start_utc";
// The bounds are on bucket starts, the lower one exclusive; query_metric_buckets derives them from
// the wanted ends. The aggregate columns begin at index 2.
constexpr std::string_view kBucketsEndingIn =
    "SELECT bucket_start_utc,bucket_width_seconds,cpu_average,cpu_maximum,memory_average,"
    "memory_maximum,sample_count FROM metric_buckets WHERE bucket_width_seconds=?1 AND "
    "bucket_start_utc>?2 AND bucket_start_utc<=?3 ORDER BY bucket_start_utc";

std::unexpected<MetricError> fail(const SqliteError& error) {
  return std::unexpected(map_storage_error(error));
}

// A count column: NULL, or a negative value a foreign writer left, reads as absent.
std::expected<std::optional<std::uint64_t>, SqliteError> read_count(const Statement& row,
                                                                    int column) {
  auto value = row.read_optional_int64(column);
  if (!value) {
    return std::unexpected(value.error());
  }
  // A cast of -1 would give 18446744073709551615, so a negative value is dropped before it.
  if (!*value || **value < 0) {
    return std::optional<std::uint64_t>();
  }
  return std::optional<std::uint64_t>(static_cast<std::uint64_t>(**value));
}

std::expected<KpiHistoryRow, SqliteError> read_kpi_row(const Statement& row) {
  KpiHistoryRow out;
  auto start = row.read_int64(0);
  auto cpu = row.read_double(1);
  auto memory = row.read_double(2);
  if (!start || !cpu || !memory) {
    return std::unexpected(!start ? start.error() : !cpu ? cpu.error() : memory.error());
  }
  out.bucket_start_utc = *start;
  out.cpu_average = *cpu;
  out.memory_average = *memory;
  // The two helpers below go on after a failure and keep only the first error, so the column list
  // stays flat and one check after it decides for the row.
  std::optional<SqliteError> first_error;
  auto take_double = [&](int column, std::optional<double>& into) {
    auto value = row.read_optional_double(column);
    if (value) {
      into = *value;
    } else if (!first_error) {
      first_error = value.error();
    }
  };
  auto take_count = [&](int column, std::optional<std::uint64_t>& into) {
    auto value = read_count(row, column);
    if (value) {
      into = *value;
    } else if (!first_error) {
      first_error = value.error();
    }
  };
  take_double(3, out.kpis.online_users);
  take_double(4, out.kpis.committed_files);
  take_double(5, out.kpis.connected_links);
  take_double(6, out.kpis.receive_bytes_per_second);
  take_double(7, out.kpis.transmit_bytes_per_second);
  take_count(8, out.kpis.searches);
  take_count(9, out.kpis.transfers);
  take_count(10, out.kpis.browses);
  take_double(11, out.kpis.disk_read_bytes_per_second);
  take_double(12, out.kpis.disk_write_bytes_per_second);
  take_count(13, out.kpis.disk_free_bytes);
  if (first_error) {
    return std::unexpected(*first_error);
  }
  return out;
}

} // namespace

std::int64_t range_span_seconds(StatisticsRange range) noexcept {
  switch (range) {
  case StatisticsRange::Day:
    return 86400;
  case StatisticsRange::Week:
    return 604800;
  case StatisticsRange::Month:
    return 2592000;
  case StatisticsRange::Quarter:
    return 7776000;
  }
  return 86400;
}

std::string_view range_label(StatisticsRange range) noexcept {
  switch (range) {
  case StatisticsRange::Day:
    return "24h";
  case StatisticsRange::Week:
    return "7d";
  case StatisticsRange::Month:
    return "30d";
  case StatisticsRange::Quarter:
    return "90d";
  }
  return "24h";
}

std::optional<StatisticsRange> range_from_label(std::string_view label) noexcept {
  for (const StatisticsRange range : {StatisticsRange::Day, StatisticsRange::Week,
                                      StatisticsRange::Month, StatisticsRange::Quarter}) {
    if (range_label(range) == label) {
      return range;
    }
  }
  return std::nullopt;
}

std::expected<std::vector<KpiHistoryRow>, MetricError> load_kpi_history(Connection& connection,
                                                                       std::int64_t since) {
  std::vector<KpiHistoryRow> out;
  const auto keep_row = [&](const Statement& row) -> std::expected<void, MetricError> {
    auto read = read_kpi_row(row);
    if (!read) {
      return fail(read.error());
    }
    out.push_back(std::move(*read));
    return {};
  };
  if (auto rows = for_each_metric_row(connection, kKpiRows, keep_row, since); !rows) {
    return std::unexpected(rows.error());
  }
  return out;
}

std::expected<void, MetricError> query_metric_buckets(Connection& connection,
                                                      std::vector<MetricBucket>& out,
                                                      std::int64_t width, std::int64_t from,
                                                      std::int64_t to) {
  // An empty segment is normal and no error: with one day of retention a week's start is now -
  // 86400, at or after c300, so its 300-second segment has nothing to read.
  if (from >= to) {
    return {};
  }
  std::int64_t first_start = 0;
  std::int64_t last_start = 0;
  // A bucket ends at its start plus width, so ends in (from, to] are starts in (from - width, to -
  // width]. With width 300, from 1000 and to 1900 the starts lie in (700, 1600]: 900, 1200 and
  // 1500, ending at 1200, 1500 and 1800.
  if (__builtin_sub_overflow(from, width, &first_start) ||
      __builtin_sub_overflow(to, width, &last_start)) {
    return std::unexpected(MetricError::ConstraintFailed);
  }
  if (first_start >= last_start) {
    return {};
  }
  auto transaction = Transaction::deferred(connection);
  if (!transaction) {
    return fail(transaction.error());
  }
  // Collected apart from out, so a failure at any row or at the commit leaves the caller's vector
  // as it was.
  std::vector<MetricBucket> read;
  const auto keep_bucket = [&](const Statement& row) -> std::expected<void, MetricError> {
    auto start = row.read_int64(0);
    auto stored_width = row.read_int64(1);
    if (!start || !stored_width) {
      return std::unexpected(MetricError::ConstraintFailed);
    }
    auto aggregate = read_bucket_aggregate(row, 2);
    if (!aggregate) {
      return std::unexpected(aggregate.error());
    }
    const MetricBucket bucket{*start, *stored_width, *aggregate};
    // A start must be a multiple of the width: with 300, a start of 900 passes, while 950 leaves
    // 50 and is refused.
    if (!is_bucket_width(bucket.bucket_width_seconds) || bucket.bucket_start_utc % width != 0) {
      return std::unexpected(MetricError::ConstraintFailed);
    }
    // Repeats the query's own conditions; a row outside them means the store answered wrongly,
    // hence StorageFailed and not ConstraintFailed.
    if (bucket.bucket_width_seconds != width || bucket.bucket_start_utc <= first_start ||
        bucket.bucket_start_utc > last_start) {
      return std::unexpected(MetricError::StorageFailed);
    }
    read.push_back(bucket);
    return {};
  };
  // The read ends (its statement finished) before the commit.
  if (auto rows = for_each_metric_row(connection, kBucketsEndingIn, keep_bucket, width,
                                      first_start, last_start);
      !rows) {
    return std::unexpected(rows.error());
  }
  if (auto committed = transaction->commit(); !committed) {
    return fail(committed.error());
  }
  out.insert(out.end(), read.begin(), read.end());
  return {};
}

std::expected<std::vector<MetricBucket>, MetricError>
load_statistics_history(Connection& connection, std::int64_t now, std::uint32_t retention_days,
                        StatisticsRange range) {
  std::int64_t by_span = 0;
  std::int64_t retention = 0;
  std::int64_t by_retention = 0;
  if (__builtin_sub_overflow(now, range_span_seconds(range), &by_span) ||
      __builtin_mul_overflow(static_cast<std::int64_t>(retention_days), std::int64_t{86400},
                             &retention) ||
      __builtin_sub_overflow(now, retention, &by_retention)) {
    return std::unexpected(MetricError::ConstraintFailed);
  }
  // The later bound wins: 90 days asked with 30 days of retention starts 30 days back.
  const std::int64_t start = std::max(by_span, by_retention);
  // The 1 is only the retention argument, whose cutoff is not used here; the three roll-up cutoffs
  // do not depend on it.
  const auto cutoffs = maintenance_cutoffs(now, 1);
  if (!cutoffs) {
    return std::unexpected(MetricError::ConstraintFailed);
  }
  // Each cutoff is a multiple of the width that ends there, so a wider bucket ends on it exactly
  // and never reaches into the finer segment.
  const std::int64_t c300 = cutoffs->c300;
  const std::int64_t c1800 = cutoffs->c1800;
  const std::int64_t c7200 = cutoffs->c7200;

  struct Segment {
    std::int64_t width;
    std::int64_t from;
    std::int64_t to;
  };
  std::vector<Segment> segments;
  switch (range) {
  case StatisticsRange::Day:
    // c300 is at most now - 86400, so nothing in the last day has been due for a roll-up and
    // minutes cover it.
    segments = {{60, start, now}};
    break;
  case StatisticsRange::Week:
    // With now 1000000 and ample retention, start is 395200 and c300 is 913500: 300-second buckets
    // ending in (395200, 913500], then minutes ending in (913500, 1000000].
    segments = {{300, start, c300}, {60, std::max(start, c300), now}};
    break;
  case StatisticsRange::Month:
    segments = {{1800, start, c1800},
                {300, std::max(start, c1800), c300},
                {60, std::max(start, c300), now}};
    break;
  case StatisticsRange::Quarter:
    segments = {{7200, start, c7200},
                {1800, std::max(start, c7200), c1800},
                {300, std::max(start, c1800), c300},
                {60, std::max(start, c300), now}};
    break;
  }
  std::vector<MetricBucket> out;
  for (const Segment& segment : segments) {
    if (auto queried = query_metric_buckets(connection, out, segment.width, segment.from,
                                            segment.to);
        !queried) {
      return std::unexpected(queried.error());
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const MetricBucket& a, const MetricBucket& b) {
    return a.bucket_start_utc < b.bucket_start_utc;
  });
  // After the sort only equal starts can fail this test. The loop begins at 1, so an empty or
  // single result passes.
  for (std::size_t i = 1; i < out.size(); ++i) {
    if (out[i].bucket_start_utc <= out[i - 1].bucket_start_utc) {
      return std::unexpected(MetricError::StorageFailed);
    }
  }
  return out;
}

} // namespace kestrum
