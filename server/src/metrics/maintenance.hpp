#pragma once

// The maintenance pass that follows every stored minute: roll-ups, then the deletion of
// buckets and audit rows older than the retention period, in bounded batches so that a
// backlog shrinks over several minutes instead of blocking one. And the two passes over
// the logs folder that delete old operation day files, diagnostic logs and channel logs.
//
// The pass remembers its last clock reading and cut-offs; a clock set back skips the
// pass (with one line) rather than deleting what a later, correct clock would keep.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "observability/metric_sink.hpp"
#include "persistence/sqlite/sqlite.hpp"

namespace kestrum {

struct MaintenanceRequest {
  std::uint64_t rollup_budget = 1000; // target buckets per pass
  std::uint64_t delete_batch = 1000;  // buckets, and audit rows, per pass
  std::int64_t now = 0;               // Unix seconds
  std::uint32_t retention_days = 90;  // at least 1
};

struct MaintenanceCutoffs {
  std::int64_t retention = 0;
  std::int64_t c300 = 0;
  std::int64_t c1800 = 0;
  std::int64_t c7200 = 0;
};

// What the pass keeps from one run to the next; empty when the worker starts.
struct MaintenanceState {
  std::optional<MaintenanceCutoffs> last_cutoffs;
  std::optional<std::int64_t> last_now;
};

enum class MaintenanceReport : std::uint8_t { Completed, Skipped };

// The roll-up cut-offs for `now`: c300 = minute buckets older than a day, c1800 =
// five-minute buckets older than a week, c7200 = half-hour buckets older than thirty
// days, each floored to the coarser width. None on overflow.
[[nodiscard]] std::optional<MaintenanceCutoffs> maintenance_cutoffs(std::int64_t now,
                                                                     std::uint32_t retention_days);

// Where the pass writes its one plain line (the clock rollback); standard error in the
// server.
using MetricLineWriter = std::function<void(std::string_view)>;

// One pass. ConstraintFailed for an overflow or an invalid stored bucket, DatabaseBusy
// when the database stayed locked, StorageFailed otherwise; a failed transaction is
// rolled back, roll-ups committed before it stay.
[[nodiscard]] std::expected<MaintenanceReport, MetricError>
run_maintenance(Connection& connection, MaintenanceState& state, const MaintenanceRequest& request,
                const MetricLineWriter& write_line);

// Deletes, directly inside `folder` (no sub-folder, no link followed), the files whose
// modification time is older than `now` − `days` days: operation day files
// ("operations-YYYY-MM-DD.jsonl") and diagnostic logs ("diagnostic-NNNNNNNN.log").
// The error text of the first failure; files already deleted stay deleted.
[[nodiscard]] std::expected<void, std::string>
prune_log_files(const std::filesystem::path& folder, std::int64_t now, std::uint32_t days);
// The same for channel logs ("<channel>-YYYYMMDD.log", the channel part not empty).
[[nodiscard]] std::expected<void, std::string>
prune_channel_logs(const std::filesystem::path& folder, std::int64_t now, std::uint32_t days);

// The name rules of the two passes.
[[nodiscard]] bool is_pruned_log_file_name(std::string_view name) noexcept;
[[nodiscard]] bool is_pruned_channel_log_name(std::string_view name) noexcept;

} // namespace kestrum
