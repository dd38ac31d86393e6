/*
 * Holds the arithmetic and the checks that keep CPU and memory aggregates storable in SQLite. An
 * aggregate enters through read_bucket_aggregate, which refuses a damaged row, and is combined by
 * merge_aggregates, which refuses invalid inputs. The helpers floor a time to its bucket start and
 * reduce a SQLite failure to a MetricError. The functions share no state, so they can be called in
 * any order.
 */
#include "metrics/metric_bucket.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <sqlite3.h>

namespace kestrum {
namespace {

// First value that no longer fits SQLite's signed 64-bit INTEGER; valid counts stay below it, so
// casting them to int64 cannot turn them negative.
constexpr std::uint64_t kCountLimit = std::uint64_t{1} << 63;

} // namespace

// The memory average is compared with the maximum after its conversion to double, which rounds
// above 2^53. merge_aggregates clamps with the same conversion, so a clamped average passes here.
bool BucketAggregate::valid() const noexcept {
  return sample_count >= 1 && sample_count < kCountLimit && memory_maximum < kCountLimit &&
         std::isfinite(cpu_average) && std::isfinite(cpu_maximum) && cpu_average >= 0.0 &&
         cpu_average <= cpu_maximum && std::isfinite(memory_average) && memory_average >= 0.0 &&
         memory_average <= static_cast<double>(memory_maximum);
}

std::expected<BucketAggregate, MetricError> merge_aggregates(const BucketAggregate& a,
                                                            const BucketAggregate& b) {
  if (!a.valid() || !b.valid()) {
    return std::unexpected(MetricError::ConstraintFailed);
  }
  const std::uint64_t count = a.sample_count + b.sample_count; // both below 2^63: no wrap
  if (count >= kCountLimit) {
    return std::unexpected(MetricError::ConstraintFailed);
  }
  // Weights are sample counts, so a fuller bucket pulls harder: an average of 10 from 1 sample and
  // 40 from 2 gives (10 + 80) / 3 = 30, not 25.
  const auto weight_a = static_cast<double>(a.sample_count);
  const auto weight_b = static_cast<double>(b.sample_count);
  const auto weight = static_cast<double>(count);
  BucketAggregate merged;
  merged.sample_count = count;
  merged.cpu_average = (a.cpu_average * weight_a + b.cpu_average * weight_b) / weight;
  merged.memory_average = (a.memory_average * weight_a + b.memory_average * weight_b) / weight;
  merged.cpu_maximum = std::max(a.cpu_maximum, b.cpu_maximum);
  merged.memory_maximum = std::max(a.memory_maximum, b.memory_maximum);
  // Rounding of the weighted mean may step a hair past the maximum when every sample
  // equals it; the mean of values never exceeds their maximum, so clamp it back.
  merged.cpu_average = std::min(merged.cpu_average, merged.cpu_maximum);
  merged.memory_average =
      std::min(merged.memory_average, static_cast<double>(merged.memory_maximum));
  if (!merged.valid()) {
    return std::unexpected(MetricError::ConstraintFailed);
  }
  return merged;
}

MetricError map_storage_error(const SqliteError& error) noexcept {
  if (error.kind != SqliteError::Kind::Sqlite) {
    return MetricError::StorageFailed;
  }
  // The low byte of an extended result code is its primary code: SQLITE_BUSY_SNAPSHOT, 517, masks
  // to 5, SQLITE_BUSY.
  switch (error.code & 0xff) {
  case SQLITE_BUSY:
  case SQLITE_LOCKED:
    return MetricError::DatabaseBusy;
  case SQLITE_CONSTRAINT:
    return MetricError::ConstraintFailed;
  default:
    return MetricError::StorageFailed;
  }
}

// `step` must be positive. Integer division truncates towards zero, so a negative value with a
// remainder needs one step more: -1 with step 60 gives quotient 0, then -1, and the result -60.
std::optional<std::int64_t> floor_to_multiple(std::int64_t value, std::int64_t step) noexcept {
  std::int64_t quotient = value / step;
  if (value % step != 0 && value < 0) {
    --quotient;
  }
  std::int64_t out = 0;
  if (__builtin_mul_overflow(quotient, step, &out)) {
    return std::nullopt;
  }
  return out;
}

std::expected<BucketAggregate, MetricError> read_bucket_aggregate(const Statement& row,
                                                                 int first_column) {
  auto cpu_average = row.read_double(first_column);
  auto cpu_maximum = row.read_double(first_column + 1);
  auto memory_average = row.read_double(first_column + 2);
  auto memory_maximum = row.read_int64(first_column + 3);
  auto sample_count = row.read_int64(first_column + 4);
  if (!cpu_average || !cpu_maximum || !memory_average || !memory_maximum || !sample_count ||
      *memory_maximum < 0 || *sample_count < 0) {
    return std::unexpected(MetricError::ConstraintFailed);
  }
  BucketAggregate aggregate{*cpu_average, *cpu_maximum, *memory_average,
                            static_cast<std::uint64_t>(*memory_maximum),
                            static_cast<std::uint64_t>(*sample_count)};
  if (!aggregate.valid()) {
    return std::unexpected(MetricError::ConstraintFailed);
  }
  return aggregate;
}

} // namespace kestrum
