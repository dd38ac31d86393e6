#pragma once

// The rows of `metric_buckets` as the metric store reads and writes them, the rules every
// stored bucket must follow, and the mapping of storage failures onto MetricError.
//
// A bucket covers [start, start + width) with a width of 60, 300, 1800 or 7200 seconds.
// Minute rows carry the KPI columns too; the wider rows of the roll-up carry only the
// CPU and memory aggregate.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <utility>

#include "observability/metric_sink.hpp"
#include "persistence/sqlite/sqlite.hpp"

namespace kestrum {

inline constexpr std::array<std::int64_t, 4> kBucketWidths{60, 300, 1800, 7200};

[[nodiscard]] constexpr bool is_bucket_width(std::int64_t width) noexcept {
  return width == 60 || width == 300 || width == 1800 || width == 7200;
}

// The CPU and memory part of a bucket. Valid when it counts at least one sample, both
// CPU figures are finite with 0 <= average <= maximum, and the memory average is finite
// with 0 <= average <= maximum; both counts stay below 2^63 (SQLite's INTEGER).
struct BucketAggregate {
  double cpu_average = 0.0;
  double cpu_maximum = 0.0;
  double memory_average = 0.0;
  std::uint64_t memory_maximum = 0;
  std::uint64_t sample_count = 0;

  [[nodiscard]] bool valid() const noexcept;

  friend bool operator==(const BucketAggregate&, const BucketAggregate&) = default;
};

// The sample-count-weighted means and the maxima of both; ConstraintFailed when either
// is invalid or the result is not (an overflowing count, a non-finite mean).
[[nodiscard]] std::expected<BucketAggregate, MetricError> merge_aggregates(const BucketAggregate& a,
                                                                          const BucketAggregate& b);

// One row of the statistics history.
struct MetricBucket {
  std::int64_t bucket_start_utc = 0;
  std::int64_t bucket_width_seconds = 0;
  BucketAggregate aggregate;

  friend bool operator==(const MetricBucket&, const MetricBucket&) = default;
};

// Busy or locked: DatabaseBusy; a constraint violation: ConstraintFailed; anything else
// (including the wrapper's own read errors): StorageFailed.
[[nodiscard]] MetricError map_storage_error(const SqliteError& error) noexcept;

// Runs `sql` with `params` bound as Statement::bind_all binds them and hands each result
// row to `on_row` in order, until the rows end or `on_row` answers an error, which is then
// the answer. A failure to prepare, bind or step answers map_storage_error's error. The
// statement is finished before this returns, so a read never overlaps a later commit.
template <class OnRow, class... Params>
[[nodiscard]] std::expected<void, MetricError>
for_each_metric_row(Connection& connection, std::string_view sql, OnRow on_row,
                    const Params&... params) {
  auto rows = connection.prepare(sql);
  if (!rows) {
    return std::unexpected(map_storage_error(rows.error()));
  }
  if (auto bound = rows->bind_all(params...); !bound) {
    return std::unexpected(map_storage_error(bound.error()));
  }
  for (;;) {
    auto has_row = rows->step();
    if (!has_row) {
      return std::unexpected(map_storage_error(has_row.error()));
    }
    if (!*has_row) {
      return {};
    }
    if (auto taken = on_row(std::as_const(*rows)); !taken) {
      return taken;
    }
  }
}

// The CPU and memory columns of a bucket row, five from `first_column` on: cpu_average,
// cpu_maximum, memory_average, memory_maximum, sample_count. A column that does not read,
// a negative count or an invalid aggregate is ConstraintFailed: an invalid row, not a
// storage failure.
[[nodiscard]] std::expected<BucketAggregate, MetricError> read_bucket_aggregate(const Statement& row,
                                                                               int first_column);

// Floor division and its multiple, for Unix seconds before 1970 too; none on overflow.
[[nodiscard]] std::optional<std::int64_t> floor_to_multiple(std::int64_t value,
                                                            std::int64_t step) noexcept;

} // namespace kestrum
