#include "startup/serve_live_views.hpp"

#include <chrono>

#include "admin/live/log_routes.hpp"
#include "admin/live/realtime_routes.hpp"
#include "admin/settings/log_output_settings_route.hpp"
#include "core/diagnostic_line.hpp"
#include "metrics/kpi_history.hpp"
#include "service/live_status_snapshot.hpp"

namespace kestrum {

RealtimeHub::Started start_realtime_hub(const boost::asio::any_io_executor& executor,
                                        const OpenNapService& service,
                                        const ProcessMetricsSupervisor* metrics,
                                        std::shared_ptr<ShutdownWatch> shutdown) {
  RealtimeHubInputs inputs;
  if (metrics != nullptr) {
    inputs.process_samples = metrics->live_snapshot();
    inputs.sampler = metrics->shared_state();
    inputs.hardware = metrics->hardware();
  }
  inputs.activity = service.activity_history();
  inputs.service = status_snapshot_factory(service);
  inputs.shutdown = std::move(shutdown);
  return RealtimeHub::start(executor, std::move(inputs));
}

boost::asio::awaitable<void> rebuild_kpi_history(std::shared_ptr<RealtimeHub> hub,
                                                 MetricWorkerHandle worker) {
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  const auto rows = co_await worker.load_kpi_history(now - KpiHistory::kSpanSeconds);
  if (!rows) {
    DiagnosticLine("KESTRUM_KPI_HISTORY_DEGRADED load").field("error", error_text(rows.error())).emit();
    co_return;
  }
  hub->replace_kpi_history(rebuild_kpi_history(*rows));
}

AdminRouter live_view_routes(std::shared_ptr<RealtimeHub> hub, const OpenNapService& service,
                             Database database, BlockingPool& pool) {
  AdminRouter router = realtime_router(std::move(hub));
  router.merge(log_view_routes(LogViewState{service.operation_log(), database, &pool}));
  router.merge(log_output_settings_routes(LogOutputSettingsRouteState{database, &pool, {}}));
  return router;
}

} // namespace kestrum
