/*
 * Waits for the first of three events and turns what the ending saw into an exit code.
 * wait_serve_end reports only which event came first and what it carried. decide_serve_exit works
 * from the ServeEnding alone and returns at its first match, so an earlier failure hides the later
 * ones.
 */
#include "startup/serve_end.hpp"

#include <utility>

#include "async/race.hpp"
#include "async/watch_value.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;

} // namespace

asio::awaitable<ServeEnd> wait_serve_end(TaskHandle<AdminServerResult> admin_server,
                                         MetricWorkerHandle metric_worker,
                                         std::shared_ptr<ShutdownWatch> shutdown) {
  using namespace kestrum::race_operators;
  // The result's index follows the order of these operands, so the cases below must change along
  // with it.
  auto first = co_await (admin_server.join() || metric_worker.wait_end() ||
                         wait_until_true(std::move(shutdown)));
  switch (first.index()) {
  case 0:
    co_return AdminServerEnded{std::get<0>(std::move(first))};
  case 1:
    co_return MetricWorkerEnded{std::get<1>(std::move(first))};
  default:
    co_return ShutdownRequested{};
  }
}

ServeExit decide_serve_exit(const ServeEnding& ending) {
  using Cause = ServeEnding::Cause;
  if (!ending.service_shutdown_ok) {
    return {1, std::nullopt};
  }
  // The cause is tested before the status because a clean worker end is a failure here, yet normal
  // after a requested stop.
  if (ending.cause == Cause::MetricWorkerEnded) {
    if (ending.metric_worker) {
      return {1, "metric worker stopped before application shutdown"};
    }
    return {1, "metric worker failed: " + error_text(ending.metric_worker.error())};
  }
  if (!ending.metric_worker) {
    return {1, "metric worker shutdown failed: " + error_text(ending.metric_worker.error())};
  }
  if (ending.admin_server) {
    const AdminServerOutcome& admin = *ending.admin_server;
    if (!admin) {
      return {1, "administration task failed: " + error_text(admin.error())};
    }
    // The outer layer tells whether the task completed, the inner one whether the server itself
    // succeeded.
    if (!*admin) {
      return {1, admin_start_failure_json(admin->error())};
    }
  }
  return {0, std::nullopt};
}

} // namespace kestrum
