/*
 * Moves old fine buckets into wider ones, one target span per transaction. roll_up_metric_buckets
 * checks the step and then calls roll_up_one until the limit is reached or nothing more is due.
 * Each call finds the oldest source row before the cut-off, derives the target span around it,
 * merges the span's rows with a target row that may already exist, writes the result and deletes
 * the sources. Deleting them is what makes the next call find a later span, so the loop needs no
 * cursor.
 */
#include "metrics/rollup.hpp"

#include <optional>
#include <vector>

#include "metrics/metric_bucket.hpp"

namespace kestrum {
namespace {

constexpr std::string_view kOldestSource =
    "SELECT MIN(bucket_start_utc) FROM metric_buckets WHERE bucket_width_seconds=?1 AND "
    "bucket_start_utc<?2";
// The span is half-open, so a row that starts at the end belongs to the next target. The fixed
// order also fixes the order in which floating-point means are combined.
constexpr std::string_view kSpanRows =
    "SELECT cpu_average,cpu_maximum,memory_average,memory_maximum,sample_count FROM "
    "metric_buckets WHERE bucket_width_seconds=?1 AND bucket_start_utc>=?2 AND "
    "bucket_start_utc<?3 ORDER BY bucket_start_utc";
constexpr std::string_view kTargetRow =
    "SELECT cpu_average,cpu_maximum,memory_average,memory_maximum,sample_count FROM "
    "metric_buckets WHERE bucket_start_utc=?1 AND bucket_width_seconds=?2";
// On conflict the new figures replace the stored ones without adding them up, because roll_up_one
// has already merged the stored row into them.
constexpr std::string_view kWriteTarget =
    "INSERT INTO metric_buckets "
    "(bucket_start_utc,bucket_width_seconds,cpu_average,cpu_maximum,memory_average,memory_"
    "maximum,sample_count) VALUES (?1,?2,?3,?4,?5,?6,?7) ON "
    "CONFLICT(bucket_start_utc,bucket_width_seconds) DO UPDATE SET "
    "cpu_average=excluded.cpu_average,cpu_maximum=excluded.cpu_maximum,memory_average="
    "excluded.memory_average,memory_maximum=excluded.memory_maximum,sample_count=excluded."
    "sample_count";
constexpr std::string_view kDeleteSpan =
    "DELETE FROM metric_buckets WHERE bucket_width_seconds=?1 AND bucket_start_utc>=?2 AND "
    "bucket_start_utc<?3";

// Each target width is a whole multiple of its source width (5, 6 and 4 times), so no source
// bucket straddles two targets.
bool known_step(const RollupStep& step) {
  return (step.source_width == 60 && step.target_width == 300) ||
         (step.source_width == 300 && step.target_width == 1800) ||
         (step.source_width == 1800 && step.target_width == 7200);
}

// One target bucket: true when written, false when nothing (more) is due.
std::expected<bool, MetricError> roll_up_one(Connection& connection, const RollupStep& step) {
  auto fail = [](const SqliteError& error) { return std::unexpected(map_storage_error(error)); };
  // The write lock is taken before the first read, so no other writer can change the source or
  // target rows between the reads and the delete.
  auto transaction = Transaction::immediate(connection);
  if (!transaction) {
    return fail(transaction.error());
  }
  auto oldest = connection.prepare(kOldestSource);
  if (!oldest) {
    return fail(oldest.error());
  }
  if (auto bound = oldest->bind_all(step.source_width, step.cutoff); !bound) {
    return fail(bound.error());
  }
  if (auto stepped = oldest->step_row(); !stepped) {
    return fail(stepped.error());
  }
  auto minimum = oldest->read_optional_int64(0);
  if (!minimum) {
    return fail(minimum.error());
  }
  // MIN over no rows still yields one row, holding NULL; an empty value therefore means that no
  // source row starts before the cut-off.
  if (!*minimum) {
    return false; // the scope rolls back the empty transaction
  }
  // For 300-second targets, an oldest row at 1020 gives the span 900 to 1200, even when the rows
  // at 900 and 960 are absent.
  const auto target_start = floor_to_multiple(**minimum, step.target_width);
  std::int64_t target_end = 0;
  if (!target_start || __builtin_add_overflow(*target_start, step.target_width, &target_end)) {
    return std::unexpected(MetricError::ConstraintFailed);
  }
  // A span that ends at 1200 is due at cut-off 1200 but not at 1199. As this span holds the oldest
  // row, every later span must wait too.
  if (step.cutoff < target_end) {
    return false;
  }

  std::optional<BucketAggregate> merged;
  std::int64_t read = 0;
  const auto merge_row = [&](const Statement& row) -> std::expected<void, MetricError> {
    auto aggregate = read_bucket_aggregate(row, 0);
    if (!aggregate) {
      return std::unexpected(aggregate.error());
    }
    ++read;
    // The first row is taken as it is: a default aggregate has no samples, so merge_aggregates
    // would refuse it as a starting value.
    if (!merged) {
      merged = *aggregate;
      return {};
    }
    auto next = merge_aggregates(*merged, *aggregate);
    if (!next) {
      return std::unexpected(next.error());
    }
    merged = *next;
    return {};
  };
  if (auto span = for_each_metric_row(connection, kSpanRows, merge_row, step.source_width,
                                      *target_start, target_end);
      !span) {
    return std::unexpected(span.error());
  }
  if (!merged) {
    return std::unexpected(MetricError::StorageFailed); // MIN found a row the span lacks
  }

  auto existing = connection.prepare(kTargetRow);
  if (!existing) {
    return fail(existing.error());
  }
  if (auto bound = existing->bind_all(*target_start, step.target_width); !bound) {
    return fail(bound.error());
  }
  auto has_existing = existing->step();
  if (!has_existing) {
    return fail(has_existing.error());
  }
  // Source rows can arrive after their span was rolled up. A stored average of 20 over 3 samples
  // and a late sample of 40 give (60 + 40) / 4 = 25.
  if (*has_existing) {
    auto stored = read_bucket_aggregate(*existing, 0);
    if (!stored) {
      return std::unexpected(stored.error());
    }
    auto next = merge_aggregates(*stored, *merged);
    if (!next) {
      return std::unexpected(next.error());
    }
    merged = *next;
  }

  if (auto written = execute(connection, kWriteTarget, *target_start, step.target_width,
                             merged->cpu_average, merged->cpu_maximum, merged->memory_average,
                             static_cast<std::int64_t>(merged->memory_maximum),
                             static_cast<std::int64_t>(merged->sample_count));
      !written) {
    return fail(written.error());
  }
  const auto deleted =
      execute_counted(connection, kDeleteSpan, step.source_width, *target_start, target_end);
  if (!deleted) {
    return fail(deleted.error());
  }
  // Every deleted row must have been merged. On a mismatch the function returns before the commit,
  // so neither the target nor the delete is kept.
  if (*deleted != read) {
    return std::unexpected(MetricError::StorageFailed);
  }
  // The target row and the delete become visible together; committed apart, a stop between them
  // would count the samples twice or lose them.
  if (auto committed = transaction->commit(); !committed) {
    return fail(committed.error());
  }
  return true;
}

} // namespace

std::expected<std::uint64_t, MetricError>
roll_up_metric_buckets(Connection& connection, const RollupStep& step, std::uint64_t limit) {
  if (!known_step(step)) {
    return std::unexpected(MetricError::ConstraintFailed);
  }
  std::uint64_t written = 0;
  while (written < limit) {
    auto one = roll_up_one(connection, step);
    if (!one) {
      return std::unexpected(one.error());
    }
    if (!*one) {
      break;
    }
    ++written;
  }
  return written;
}

} // namespace kestrum
