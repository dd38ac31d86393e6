#pragma once

// serve_admin_router: the administration router a running server serves. Every route
// group is merged here in one place, the settings revision layer goes over them, and the
// sign-in routes with the authentication middleware wrap the whole of it last, so no
// group can be added beside the middleware. docs/ADMIN-API.md lists what this router
// serves; its test compares the two.
//
// Built once per start, after the service, the metric worker and the realtime hub exist.
// The inputs are handles (copied or moved into the groups' states); nothing is started or
// read here. The one failure is the management state's cursor key, which needs the
// system's random source: its line is the error.

#include <atomic>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "admin/admin_access_state.hpp"
#include "admin/admin_router.hpp"
#include "admin/admin_state.hpp"
#include "admin/live/realtime_hub.hpp"
#include "async/blocking_pool.hpp"
#include "async/shutdown_watch.hpp"
#include "dyndns/detected_external_address.hpp"
#include "metrics/worker.hpp"
#include "persistence/database/database.hpp"
#include "service/open_nap_service.hpp"
#include "service/shared/available_update.hpp"
#include "startup/restart_hook.hpp"
#include "startup/serve_admin_https.hpp"

namespace kestrum {

struct ServeAdminRouterInputs {
  AdminState state; // build_admin_state's; the service, settings store and console are set here
  std::shared_ptr<std::atomic<bool>> ready;
  BlockingPool* pool = nullptr;
  boost::asio::any_io_executor executor;
  Database database;
  std::filesystem::path data_root;
  std::shared_ptr<const OpenNapService> service;
  std::optional<std::string> shutdown_path; // --shutdown-path
  std::shared_ptr<ShutdownWatch> shutdown;
  MetricWorkerHandle metric_worker;
  std::shared_ptr<AdminAccessState> access;
  std::shared_ptr<AdminAddressWatch> address;
  bool admin_bind_given = false; // --admin-bind fixes the address
  std::shared_ptr<const RestartAction> restart;
  ServeAdminHttps https;
  std::shared_ptr<RealtimeHub> hub;
  std::shared_ptr<const AvailableUpdate> available_update;
  std::shared_ptr<const DetectedExternalAddress> detected_external_address;
};

[[nodiscard]] std::expected<AdminRouter, std::string> serve_admin_router(ServeAdminRouterInputs inputs);

} // namespace kestrum
