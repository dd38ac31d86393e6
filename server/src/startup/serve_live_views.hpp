#pragma once

// The serve body's live views: the realtime hub over the process metrics, the rebuild of
// the day's KPI history from the stored minutes, and the route groups of the realtime
// metrics, the operation log views and the log output settings.

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "admin/admin_router.hpp"
#include "admin/live/realtime_hub.hpp"
#include "async/blocking_pool.hpp"
#include "async/shutdown_watch.hpp"
#include "metrics/worker.hpp"
#include "observability/process_metrics_supervisor.hpp"
#include "persistence/database/database.hpp"
#include "service/open_nap_service.hpp"

namespace kestrum {

// The hub; without process metrics it only ever shows its first document.
[[nodiscard]] RealtimeHub::Started start_realtime_hub(const boost::asio::any_io_executor& executor,
                                                      const OpenNapService& service,
                                                      const ProcessMetricsSupervisor* metrics,
                                                      std::shared_ptr<ShutdownWatch> shutdown);

// Refills the hub's KPI history and the activity's minutes with the stored minutes of
// the last day; on a failure writes "KESTRUM_KPI_HISTORY_DEGRADED load error=<text>" and
// keeps both as they are.
[[nodiscard]] boost::asio::awaitable<void> rebuild_kpi_history(std::shared_ptr<RealtimeHub> hub,
                                                               MetricWorkerHandle worker,
                                                               std::shared_ptr<ActivityHistory> activity);

// The realtime routes, the events socket (closing with `shutdown`), the operation log
// views and the log output settings.
[[nodiscard]] AdminRouter live_view_routes(std::shared_ptr<RealtimeHub> hub,
                                           const OpenNapService& service, Database database,
                                           BlockingPool& pool, std::shared_ptr<ShutdownWatch> shutdown);

} // namespace kestrum
