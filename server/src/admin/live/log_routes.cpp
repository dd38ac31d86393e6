#include "admin/live/log_routes.hpp"

#include <memory>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "admin/live/log_feed.hpp"
#include "async/blocking_step.hpp"
#include "core/unix_time.hpp"
#include "documents/admin_api/query_documents.hpp"
#include "documents/admin_api/query_string.hpp"
#include "documents/admin_api/request_body.hpp"
#include "documents/admin_api/status_documents.hpp"
#include "observability/log_stream_filter.hpp"
#include "json/json_codec.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;

asio::awaitable<std::optional<LogStreamFilter>> read_filter(const LogViewState& state) {
  auto load = [db = state.db] { return load_log_stream_filter(db); };
  const auto loaded = co_await run_blocking_step(*state.pool, std::move(load));
  if (!loaded || !*loaded) {
    co_return std::nullopt;
  }
  co_return **loaded;
}

AdminResponse observability_unavailable_response() {
  return AdminResponse::error(503, "observability_unavailable");
}

} // namespace

asio::awaitable<AdminResponse> get_log_stream(LogViewState state, AdminRequest request) {
  if (!state.log) {
    co_return observability_unavailable_response();
  }
  const std::optional<LogStreamFilter> filter = co_await read_filter(state);
  if (!filter) {
    co_return AdminResponse::error(503, "log_output_unavailable");
  }
  std::optional<EventId> cursor;
  if (const auto last = request.header("last-event-id");
      last && admin_api::is_visible_header_text(*last)) {
    cursor = parse_event_id(*last);
  }
  const auto executor = co_await asio::this_coro::executor;
  LogFeedOptions options;
  options.heartbeat = state.heartbeat;
  auto feed = std::make_shared<LogSubscription>(
      subscribe_log_feed(executor, *state.pool, *state.log, cursor, *filter, std::move(options)));
  AdminResponse response;
  response.headers.emplace_back("Content-Type", "text/event-stream");
  response.headers.emplace_back("Cache-Control", "no-cache");
  response.stream = [feed](AdminChunkSink& sink) -> asio::awaitable<void> {
    for (;;) {
      std::optional<AdminLogItem> item = co_await feed->next();
      if (!item) {
        co_return;
      }
      const bool written = co_await sink.write(log_stream_event(*item));
      if (!written) {
        co_return;
      }
    }
  };
  co_return response;
}

asio::awaitable<AdminResponse> get_log_history(LogViewState state, std::string query) {
  auto read = admin_api::read_query_string<admin_api::LogHistoryQuery>(query);
  if (!read) {
    co_return AdminResponse::refusal(read.error());
  }
  if (!state.log) {
    co_return observability_unavailable_response();
  }
  const std::optional<LogStreamFilter> filter = co_await read_filter(state);
  if (!filter) {
    co_return AdminResponse::error(503, "log_output_unavailable");
  }
  const std::optional<EventId> before = read->before ? parse_event_id(*read->before) : std::nullopt;
  if (!before) {
    co_return AdminResponse::error(400, "invalid_before");
  }
  if (!read->limit || *read->limit == 0 || *read->limit > kLogSnapshotLimit) {
    co_return AdminResponse::error(400, "invalid_limit");
  }
  OperationStoreRead request;
  request.range = OperationStoreRead::Range::OlderThan;
  request.cursor = OperationCursor{before->run, before->sequence};
  request.categories =
      visible_log_categories(*filter, diagnostic_capture_active(*filter, unix_seconds_now()));
  request.limit = *read->limit;
  auto query_store = [log = *state.log, request = std::move(request)] {
    return log.query_store(request);
  };
  const auto page = co_await run_blocking_step(*state.pool, std::move(query_store));
  if (!page || !*page) {
    co_return AdminResponse::error(503, "operation_log_store_unavailable");
  }
  std::string body = R"({"events":)";
  body += join_json_array((*page)->events);
  body += R"(,"hasEarlier":)";
  body += (*page)->more_available ? "true}" : "false}";
  AdminResponse response = AdminResponse::json(200, std::move(body));
  response.headers.emplace_back("Cache-Control", "no-store");
  co_return response;
}

asio::awaitable<AdminResponse> get_log_health(LogViewState state) {
  if (!state.log) {
    co_return observability_unavailable_response();
  }
  const OperationLogHealth health = state.log->health();
  const WallopCounters& wallop = state.log->wallop_counters();
  const admin_api::LogHealthDocument document{
      health.file_unhealthy,         health.file_enqueue_dropped_events,
      health.file_worker_io_failures, health.operation_unhealthy,
      health.operation_failures,     wallop.registry_snapshot_failures.load(),
      wallop.dispatches_degraded.load(), wallop.attempted.load(),
      wallop.enqueued.load(),        wallop.stale.load(),
      wallop.full.load(),            wallop.closed.load()};
  co_return AdminResponse::json(200, json_to_text(document));
}

AdminRouter log_view_routes(LogViewState state) {
  AdminRouter router = admin_routes_over(state, {
                                                    {"GET", "/api/v1/logs/stream", get_log_stream},
                                                });
  router.route("GET", "/api/v1/logs/health",
               [state](AdminRequest) { return get_log_health(state); });
  router.route("GET", "/api/v1/logs/history", [state](AdminRequest request) {
    return get_log_history(state, std::move(request.query));
  });
  return router;
}

} // namespace kestrum
