/*
 * Does the upkeep of the metrics store: merges old buckets into wider ones, deletes expired
 * buckets and audit rows in batches and, by separate calls, removes old log files. run_maintenance
 * computes the cutoffs once and passes them to each step, after a check against the previous run
 * kept in MaintenanceState. Roll-ups come before the deletes, so buckets that are due can be
 * merged before they expire. The state is updated only when all steps succeed; steps already
 * committed stay when a later one fails.
 */
#include "metrics/maintenance.hpp"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "core/utc_millis.hpp"
#include "encoding/utf8.hpp"
#include "metrics/metric_bucket.hpp"
#include "metrics/rollup.hpp"
#include "observability/diagnostic_log.hpp"

namespace kestrum {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kDay = 86400;

constexpr std::string_view kExpiredBuckets =
    "SELECT bucket_start_utc,bucket_width_seconds FROM metric_buckets WHERE "
    "bucket_width_seconds=?1 AND bucket_start_utc<=?2 ORDER BY bucket_start_utc LIMIT ?3";
constexpr std::string_view kDeleteBucket =
    "DELETE FROM metric_buckets WHERE bucket_start_utc=?1 AND bucket_width_seconds=?2";
// SQLite accepts LIMIT directly on a DELETE only in builds with that option, so the subquery picks
// the oldest rows.
constexpr std::string_view kDeleteAuditRows =
    "DELETE FROM audit_events WHERE id IN (SELECT id FROM audit_events WHERE occurred_at < ?1 "
    "ORDER BY occurred_at LIMIT ?2)";

// Rounds down so that a cutoff falls on a bucket edge: with now 1000000, an age of 7 days and
// width 1800, 395200 becomes 394200. Gives nothing when the subtraction overflows.
std::optional<std::int64_t> cutoff_before(std::int64_t now, std::int64_t age, std::int64_t width) {
  std::int64_t shifted = 0;
  if (__builtin_sub_overflow(now, age, &shifted)) {
    return std::nullopt;
  }
  return floor_to_multiple(shifted, width);
}

// The first run has no earlier state and passes, as does a run at the same second. The retention
// cutoff is not compared, because a longer retention moves it back without the clock having
// changed.
bool clock_went_back(const MaintenanceState& state, std::int64_t now,
                     const MaintenanceCutoffs& cutoffs) {
  if (state.last_now && now < *state.last_now) {
    return true;
  }
  if (state.last_cutoffs) {
    const MaintenanceCutoffs& last = *state.last_cutoffs;
    return cutoffs.c300 < last.c300 || cutoffs.c1800 < last.c1800 || cutoffs.c7200 < last.c7200;
  }
  return false;
}

std::expected<void, MetricError> run_rollups(Connection& connection,
                                             const MaintenanceCutoffs& cutoffs,
                                             const MaintenanceRequest& request) {
  struct Due {
    RollupStep step;
    std::uint32_t minimum_days;
  };
  // Narrow to wide, since each step reads what the one before it writes. The minimum days are one
  // more than the age at which the step is due (1, 7 and 30 days), so with 7 days of retention the
  // step to 1800 seconds is skipped: its sources expire as they come due.
  const Due steps[] = {{{60, 300, cutoffs.c300}, 2},
                       {{300, 1800, cutoffs.c1800}, 8},
                       {{1800, 7200, cutoffs.c7200}, 31}};
  std::uint64_t budget = request.rollup_budget;
  for (const Due& due : steps) {
    if (request.retention_days < due.minimum_days) {
      continue;
    }
    while (budget > 0) {
      auto written = roll_up_metric_buckets(connection, due.step, 1);
      if (!written) {
        return std::unexpected(written.error());
      }
      if (*written == 0) {
        break;
      }
      budget -= std::min(budget, *written);
      // A long backlog must not starve the other work of the blocking pool.
      std::this_thread::yield();
    }
    // The budget is shared, so a backlog in a narrow step can leave the wider ones to a later run.
    if (budget == 0) {
      break;
    }
  }
  return {};
}

std::expected<void, MetricError> delete_expired_buckets(Connection& connection,
                                                        std::int64_t cutoff,
                                                        std::uint64_t batch) {
  auto fail = [](const SqliteError& error) { return std::unexpected(map_storage_error(error)); };
  // Takes the write lock at once, so no other writer can change the buckets between the select and
  // the deletes.
  auto transaction = Transaction::immediate(connection);
  if (!transaction) {
    return fail(transaction.error());
  }
  // A value above INT64_MAX would turn negative as the bound integer, and SQLite reads a negative
  // LIMIT as no limit.
  const auto limit = static_cast<std::int64_t>(
      std::min<std::uint64_t>(batch, static_cast<std::uint64_t>(INT64_MAX)));
  std::vector<std::pair<std::int64_t, std::int64_t>> expired;
  for (const std::int64_t width : kBucketWidths) {
    // A bucket expires by its end, not its start. For cutoff 7200 the last start is 6900 at width
    // 300 and 0 at width 7200.
    std::int64_t last_start = 0;
    if (__builtin_sub_overflow(cutoff, width, &last_start)) {
      continue;
    }
    const auto keep_key = [&](const Statement& row) -> std::expected<void, MetricError> {
      auto start = row.read_int64(0);
      auto stored_width = row.read_int64(1);
      if (!start || !stored_width) {
        return std::unexpected(MetricError::StorageFailed);
      }
      expired.emplace_back(*start, *stored_width);
      return {};
    };
    if (auto rows =
            for_each_metric_row(connection, kExpiredBuckets, keep_key, width, last_start, limit);
        !rows) {
      return rows;
    }
  }
  // Each width may have given a full batch; sorting by start keeps the oldest of all widths when
  // the list is cut.
  std::sort(expired.begin(), expired.end());
  if (expired.size() > batch) {
    expired.resize(static_cast<std::size_t>(batch));
  }
  for (const auto& [start, width] : expired) {
    std::int64_t end = 0;
    if (__builtin_add_overflow(start, width, &end) || end > cutoff) {
      continue;
    }
    const auto deleted = execute_counted(connection, kDeleteBucket, start, width);
    if (!deleted) {
      return fail(deleted.error());
    }
    // The key was read in this same transaction, so anything but one row means a damaged store;
    // returning here leaves the deletes uncommitted.
    if (*deleted != 1) {
      return std::unexpected(MetricError::StorageFailed);
    }
  }
  if (auto committed = transaction->commit(); !committed) {
    return fail(committed.error());
  }
  return {};
}

std::expected<void, MetricError> delete_expired_audit_rows(Connection& connection,
                                                           std::int64_t cutoff,
                                                           std::uint64_t batch) {
  std::int64_t millis = 0;
  if (__builtin_mul_overflow(cutoff, std::int64_t{1000}, &millis)) {
    return std::unexpected(MetricError::ConstraintFailed);
  }
  const std::optional<std::string> text = format_utc_millis(millis);
  if (!text) {
    return std::unexpected(MetricError::ConstraintFailed);
  }
  const auto limit = static_cast<std::int64_t>(
      std::min<std::uint64_t>(batch, static_cast<std::uint64_t>(INT64_MAX)));
  if (auto deleted = execute(connection, kDeleteAuditRows, *text, limit); !deleted) {
    return std::unexpected(map_storage_error(deleted.error()));
  }
  return {};
}

bool all_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Looks at the folder's own entries and not into subfolders. The first error ends the pass, and
// files removed before it stay removed.
template <class Matches>
std::expected<void, std::string> prune_folder(const fs::path& folder, std::int64_t now,
                                              std::uint32_t days, Matches matches) {
  std::error_code error;
  const fs::path canonical = fs::canonical(folder, error);
  if (error) {
    return std::unexpected(error.message());
  }
  std::int64_t cutoff = 0;
  // cutoff first holds the retention in seconds, then the time: 2 days at now 1000000 give 172800,
  // then 827200.
  if (__builtin_mul_overflow(static_cast<std::int64_t>(days), kDay, &cutoff) ||
      __builtin_sub_overflow(now, cutoff, &cutoff)) {
    return std::unexpected("retention cutoff is outside the supported timestamp range");
  }
  if (cutoff < 0) {
    return std::unexpected(std::make_error_code(std::errc::result_out_of_range).message());
  }
  // File times use their own clock, whose epoch may differ from the Unix one, so the cutoff is
  // converted to it.
  const auto cutoff_time = std::chrono::file_clock::from_sys(
      std::chrono::sys_seconds(std::chrono::seconds(cutoff)));

  fs::directory_iterator entries(canonical, error);
  if (error) {
    return std::unexpected(error.message());
  }
  for (const fs::directory_iterator end; entries != end; entries.increment(error)) {
    if (error) {
      return std::unexpected(error.message());
    }
    const fs::path& path = entries->path();
    const std::string name = path.filename().string();
    if (path.parent_path() != canonical || !encoding::is_valid_utf8(name) || !matches(name)) {
      continue;
    }
    // The entry itself, never what a link points at: a link to an old file elsewhere
    // must not delete that file, and a link here is left alone.
    const fs::file_status status = fs::symlink_status(path, error);
    if (error) {
      return std::unexpected(error.message());
    }
    if (fs::is_symlink(status) || fs::is_directory(status) || !fs::is_regular_file(status)) {
      continue;
    }
    const auto modified = fs::last_write_time(path, error);
    if (error) {
      return std::unexpected(error.message());
    }
    if (modified < cutoff_time) {
      fs::remove(path, error);
      if (error) {
        return std::unexpected(error.message());
      }
    }
  }
  // A failed increment turns the iterator into the end, so its error leaves the loop and is caught
  // here.
  if (error) {
    return std::unexpected(error.message());
  }
  return {};
}

} // namespace

std::optional<MaintenanceCutoffs> maintenance_cutoffs(std::int64_t now,
                                                      std::uint32_t retention_days) {
  MaintenanceCutoffs cutoffs;
  std::int64_t retention = 0;
  if (__builtin_mul_overflow(static_cast<std::int64_t>(retention_days), kDay, &retention) ||
      __builtin_sub_overflow(now, retention, &cutoffs.retention)) {
    return std::nullopt;
  }
  const auto c300 = cutoff_before(now, kDay, 300);
  const auto c1800 = cutoff_before(now, 7 * kDay, 1800);
  const auto c7200 = cutoff_before(now, 30 * kDay, 7200);
  if (!c300 || !c1800 || !c7200) {
    return std::nullopt;
  }
  cutoffs.c300 = *c300;
  cutoffs.c1800 = *c1800;
  cutoffs.c7200 = *c7200;
  return cutoffs;
}

std::expected<MaintenanceReport, MetricError>
run_maintenance(Connection& connection, MaintenanceState& state, const MaintenanceRequest& request,
                const MetricLineWriter& write_line) {
  const auto cutoffs = maintenance_cutoffs(request.now, request.retention_days);
  if (!cutoffs) {
    return std::unexpected(MetricError::ConstraintFailed);
  }
  // A skipped run leaves the state alone: after a run at 1000, runs at 900 are skipped until the
  // clock reaches 1000 again.
  if (clock_went_back(state, request.now, *cutoffs)) {
    write_line("metric maintenance skipped after clock rollback");
    return MaintenanceReport::Skipped;
  }
  if (auto rolled = run_rollups(connection, *cutoffs, request); !rolled) {
    return std::unexpected(rolled.error());
  }
  if (auto deleted = delete_expired_buckets(connection, cutoffs->retention, request.delete_batch);
      !deleted) {
    return std::unexpected(deleted.error());
  }
  if (auto deleted =
          delete_expired_audit_rows(connection, cutoffs->retention, request.delete_batch);
      !deleted) {
    return std::unexpected(deleted.error());
  }
  state.last_cutoffs = *cutoffs;
  state.last_now = request.now;
  return MaintenanceReport::Completed;
}

bool is_pruned_log_file_name(std::string_view name) noexcept {
  // 11 characters of prefix, 10 of date and 6 of suffix make 27. Only digits and hyphens are
  // tested, so month 99 passes.
  if (name.size() == 27 && name.starts_with("operations-") && name.ends_with(".jsonl")) {
    const std::string_view date = name.substr(11, 10);
    return all_digits(date.substr(0, 4)) && date[4] == '-' && all_digits(date.substr(5, 2)) &&
           date[7] == '-' && all_digits(date.substr(8, 2));
  }
  return is_diagnostic_log_file_name(name);
}

bool is_pruned_channel_log_name(std::string_view name) noexcept {
  // "<channel>-YYYYMMDD.log": the hyphen before the date is the last one before ".log".
  constexpr std::size_t kDatePart = 1 + 8 + 4;
  // The strict size test demands at least one character of channel name: "x-00000000.log" has 14
  // characters, its hyphen at index 1 and its digits from index 2.
  return name.size() > kDatePart && name.ends_with(".log") &&
         name[name.size() - kDatePart] == '-' && all_digits(name.substr(name.size() - 12, 8));
}

std::expected<void, std::string> prune_log_files(const fs::path& folder, std::int64_t now,
                                                 std::uint32_t days) {
  return prune_folder(folder, now, days, is_pruned_log_file_name);
}

std::expected<void, std::string> prune_channel_logs(const fs::path& folder, std::int64_t now,
                                                    std::uint32_t days) {
  return prune_folder(folder, now, days, is_pruned_channel_log_name);
}

} // namespace kestrum
