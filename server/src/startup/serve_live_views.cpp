/*
 * Connects the service's live data to the administration pages. start_realtime_hub builds the hub
 * from the metrics and service sources, rebuild_kpi_history later refills it from stored minutes,
 * and live_view_routes exposes the same hub through the realtime routes and the events socket. The
 * hub is shared by pointer, so a refill reaches the routes already built on it.
 */
#include "startup/serve_live_views.hpp"

#include <chrono>

#include "admin/live/events_socket.hpp"
#include "admin/live/log_routes.hpp"
#include "admin/live/realtime_routes.hpp"
#include "admin/settings/log_output_settings_route.hpp"
#include "core/diagnostic_line.hpp"
#include "metrics/kpi_history.hpp"
#include "runtime/session_runtime.hpp"
#include "service/live_status_snapshot.hpp"

namespace kestrum {

RealtimeHub::Started start_realtime_hub(const boost::asio::any_io_executor& executor,
                                        const OpenNapService& service,
                                        const ProcessMetricsSupervisor* metrics,
                                        std::shared_ptr<ShutdownWatch> shutdown) {
  RealtimeHubInputs inputs;
  // Without a supervisor these three inputs keep their default values, while the service's inputs
  // below are still set.
  if (metrics != nullptr) {
    inputs.process_samples = metrics->live_snapshot();
    inputs.sampler = metrics->shared_state();
    inputs.hardware = metrics->hardware();
  }
  inputs.activity = service.activity_history();
  // The capacity keeps its default when the service has no session runtime.
  if (const std::shared_ptr<const SessionRuntime> runtime = service.session_runtime()) {
    inputs.user_capacity = runtime->session_limit;
  }
  inputs.service = status_snapshot_factory(service);
  inputs.shutdown = std::move(shutdown);
  return RealtimeHub::start(executor, std::move(inputs));
}

// The pointers and the handle are taken by value so that the coroutine's own frame keeps them
// alive while it is suspended on the load.
boost::asio::awaitable<void> rebuild_kpi_history(std::shared_ptr<RealtimeHub> hub,
                                                 MetricWorkerHandle worker,
                                                 std::shared_ptr<ActivityHistory> activity) {
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  const auto rows = co_await worker.load_kpi_history(now - KpiHistory::kSpanSeconds);
  if (!rows) {
    DiagnosticLine("KESTRUM_KPI_HISTORY_DEGRADED load").field("error", error_text(rows.error())).emit();
    co_return;
  }
  // The call with one argument picks the overload that turns rows into a history, not this
  // coroutine, which takes three.
  hub->replace_kpi_history(rebuild_kpi_history(*rows));
  // The activity history is optional; the hub has been refilled either way.
  if (activity) {
    restore_activity_minutes(*activity, *rows);
  }
}

// The pool is stored by address in several route states, so it must outlive the returned router.
AdminRouter live_view_routes(std::shared_ptr<RealtimeHub> hub, const OpenNapService& service,
                             Database database, BlockingPool& pool,
                             std::shared_ptr<ShutdownWatch> shutdown) {
  EventsSocketState events;
  events.sources.log = service.operation_log();
  events.sources.settings_db = database;
  events.sources.pool = &pool;
  events.sources.hub = hub;
  // With no console feed the channel source stays empty.
  if (const std::shared_ptr<ConsoleChannelFeed>& feed = service.console_channel_feed()) {
    // Weak: the console's feed ends with the service, and its receivers then see it close.
    events.sources.channel = [weak = std::weak_ptr<ConsoleChannelFeed>(feed)](
                                 std::shared_ptr<WakeBell> bell) -> std::optional<ConsoleChannelReceiver> {
      // The lock keeps the feed alive for the length of the subscription call; a feed already gone
      // yields no receiver.
      const std::shared_ptr<ConsoleChannelFeed> live = weak.lock();
      if (!live) {
        return std::nullopt;
      }
      return live->subscribe_with(std::move(bell));
    };
  }
  events.shutdown = std::move(shutdown);
  // The hub is moved from here, so the events state must have taken its copy before this line.
  AdminRouter router = realtime_router(std::move(hub));
  router.merge(events_socket_router(std::move(events)));
  router.merge(log_view_routes(LogViewState{service.operation_log(), database, &pool}));
  router.merge(log_output_settings_routes(LogOutputSettingsRouteState{database, &pool, {}}));
  return router;
}

} // namespace kestrum
