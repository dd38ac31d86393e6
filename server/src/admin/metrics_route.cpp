/*
 * Answers the statistics request with metric history as JSON. The query is turned into a range,
 * the clock supplies the current time, and the metric worker loads the buckets, which are then
 * written out by hand in a fixed field order. A bad query gives 400, and a missing time or failed
 * load gives 503.
 */
#include "admin/metrics_route.hpp"

#include <chrono>
#include <stdexcept>
#include <utility>

#include "json/json_text_writer.hpp"

namespace kestrum {

std::optional<std::int64_t> system_statistics_time() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // A system clock set before 1970 counts as having no time, which get_statistics answers with
  // 503. Otherwise the cast drops the fraction of a second.
  if (since_epoch < std::chrono::system_clock::duration::zero()) {
    return std::nullopt;
  }
  return std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
}

std::string statistics_response_json(StatisticsRange range, std::span<const MetricBucket> points) {
  std::string out = "{\"range\":";
  append_json_string(out, range_label(range));
  out += ",\"points\":[";
  // Tracks whether a comma is due. With no points the loop does not run and the output holds an
  // empty array.
  bool first = true;
  for (const MetricBucket& point : points) {
    if (!first) {
      out += ',';
    }
    first = false;
    out += "{\"bucketStartUtc\":";
    append_json_signed(out, point.bucket_start_utc);
    out += ",\"bucketWidthSeconds\":";
    append_json_signed(out, point.bucket_width_seconds);
    out += ",\"cpuAverage\":";
    append_json_double(out, point.aggregate.cpu_average);
    out += ",\"cpuMaximum\":";
    append_json_double(out, point.aggregate.cpu_maximum);
    out += ",\"memoryAverage\":";
    append_json_double(out, point.aggregate.memory_average);
    out += ",\"memoryMaximum\":";
    append_json_unsigned(out, point.aggregate.memory_maximum);
    out += ",\"sampleCount\":";
    append_json_unsigned(out, point.aggregate.sample_count);
    out += '}';
  }
  out += "]}";
  return out;
}

boost::asio::awaitable<AdminResponse> get_statistics(StatisticsState state, std::string query) {
  constexpr std::string_view kPrefix = "range=";
  // All text after "range=" is taken as the label, so a further parameter would become part of it,
  // and a query that starts with another parameter is refused.
  const std::optional<StatisticsRange> range =
      query.starts_with(kPrefix) ? range_from_label(std::string_view(query).substr(kPrefix.size()))
                                 : std::nullopt;
  if (!range) {
    co_return AdminResponse::error(400, "invalid_statistics_query");
  }
  // An unset clock and a clock that returns no time end the same way.
  const std::optional<std::int64_t> now = state.clock ? state.clock() : std::nullopt;
  if (!now) {
    co_return AdminResponse::error(503, "statistics_unavailable");
  }
  const std::uint32_t retention_days = state.metric_worker.retention_days();
  // Zero retention days breaks a rule of the provider and is not the client's error, so it throws
  // instead of answering.
  if (retention_days == 0) {
    throw std::logic_error("metric retention provider stores validated days");
  }
  auto points = co_await state.metric_worker.load_statistics_history(*now, retention_days, *range);
  if (!points) {
    co_return AdminResponse::error(503, "statistics_unavailable");
  }
  co_return AdminResponse::json(200, statistics_response_json(*range, *points));
}

AdminRouter statistics_routes(StatisticsState state) {
  AdminRouter router;
  router.route("GET", "/api/v1/statistics",
               [state = std::move(state)](AdminRequest request) -> boost::asio::awaitable<AdminResponse> {
                 // The lambda is no coroutine itself: get_statistics takes state and query by
                 // value, so its frame owns both after the lambda returns.
                 return get_statistics(state, std::move(request.query));
               });
  return router;
}

} // namespace kestrum
