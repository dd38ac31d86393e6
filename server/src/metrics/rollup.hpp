#pragma once

// Roll-up of old fine buckets of `metric_buckets` into wider ones: minute rows into
// five-minute rows, those into half-hour rows, those into two-hour rows. A target bucket
// is written only for a whole span that ends at or before the step's cut-off, in its own
// BEGIN IMMEDIATE transaction that also deletes the rolled-up source rows; a later
// roll-up into an existing target row continues its sample-count weighting.

#include <cstdint>
#include <expected>

#include "observability/metric_sink.hpp"
#include "persistence/sqlite/sqlite.hpp"

namespace kestrum {

struct RollupStep {
  std::int64_t source_width = 0;
  std::int64_t target_width = 0;
  std::int64_t cutoff = 0; // Unix seconds

  friend bool operator==(const RollupStep&, const RollupStep&) = default;
};

// Writes up to `limit` target buckets of `step`, oldest first, and returns how many.
// ConstraintFailed for a step other than 60→300, 300→1800 or 1800→7200, an invalid
// stored row or an overflow; the transaction of the failing span is rolled back, spans
// committed before it stay.
[[nodiscard]] std::expected<std::uint64_t, MetricError>
roll_up_metric_buckets(Connection& connection, const RollupStep& step, std::uint64_t limit);

} // namespace kestrum
