#pragma once

// GET /api/v1/statistics: the stored CPU and memory buckets of the last day, week, month
// or quarter for the dashboard's statistics page, read by the metric worker, where older
// parts of a long range come from coarser buckets.
//
// The query text must be exactly "range=24h", "range=7d", "range=30d" or "range=90d"
// (no decoding, no further parameter, this letter case), else 400
// {"error":"invalid_statistics_query"}. A clock before 1970, a stopped worker or a failed
// query is 503 {"error":"statistics_unavailable"}; a failed query leaves the worker
// running, so a range that does not reach the damaged row still answers. 200 answers
// {"range":label,"points":[{"bucketStartUtc":..,"bucketWidthSeconds":..,"cpuAverage":..,
// "cpuMaximum":..,"memoryAverage":..,"memoryMaximum":..,"sampleCount":..},...]}.
//
// The group is merged only when the metric worker runs; it sits behind the
// administration authentication like every other /api/ route.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "admin/admin_router.hpp"
#include "metrics/history.hpp"
#include "metrics/worker.hpp"

namespace kestrum {

// The current time in whole Unix seconds; none when the clock reads before 1970.
using StatisticsClock = std::function<std::optional<std::int64_t>()>;

// The system clock as the route reads it.
[[nodiscard]] std::optional<std::int64_t> system_statistics_time();

struct StatisticsState {
  MetricWorkerHandle metric_worker;
  StatisticsClock clock;
};

// The 200 body for `range` and `points`.
[[nodiscard]] std::string statistics_response_json(StatisticsRange range,
                                                   std::span<const MetricBucket> points);

[[nodiscard]] boost::asio::awaitable<AdminResponse> get_statistics(StatisticsState state,
                                                                   std::string query);

[[nodiscard]] AdminRouter statistics_routes(StatisticsState state);

} // namespace kestrum
