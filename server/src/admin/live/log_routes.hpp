#pragma once

// The operation log's health and its two views, behind the administration
// authentication:
//
//   GET /api/v1/logs/health    the LogHealthDocument (status_documents.hpp): the log's
//                              counters and those of the unregistered-login wallop, as
//                              they stand
//   GET /api/v1/logs/stream    server-sent events of a log feed (log_feed.hpp): event
//                              "log_snapshot" with the snapshot array, then event "log"
//                              with id "<run>:<sequence>" per event, and ": heartbeat"
//                              comments. A Last-Event-ID of visible ASCII that names an
//                              event resumes after it; any other value is ignored.
//   GET /api/v1/logs/history   ?before=<run>:<sequence>&limit=1..1000: the events of the
//                              visible categories older than `before`, oldest first,
//                              {"events":[...],"hasEarlier":bool}; a `before` of another
//                              run answers no events.
//
// Both show the categories the log output settings allow (all while diagnostic capture
// runs). Errors: 503 "observability_unavailable" without an operation log, 503
// "log_output_unavailable" when the settings cannot be read, 400 "invalid_before" and
// "invalid_limit", 503 "operation_log_store_unavailable" when the stored events cannot
// be read. The settings and store reads run on the blocking-work pool.

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "admin/admin_router.hpp"
#include "async/blocking_pool.hpp"
#include "observability/operation_log.hpp"
#include "persistence/database/database.hpp"

namespace kestrum {

struct LogViewState {
  std::optional<OperationLog> log;
  std::optional<Database> db; // none: the default filter
  BlockingPool* pool = nullptr;
  std::chrono::milliseconds heartbeat{std::chrono::seconds(15)};
};

[[nodiscard]] boost::asio::awaitable<AdminResponse> get_log_stream(LogViewState state,
                                                                   AdminRequest request);
[[nodiscard]] boost::asio::awaitable<AdminResponse> get_log_history(LogViewState state,
                                                                    std::string query);
[[nodiscard]] boost::asio::awaitable<AdminResponse> get_log_health(LogViewState state);

[[nodiscard]] AdminRouter log_view_routes(LogViewState state);

} // namespace kestrum
