/*
 * Serves a table of settings pages through one GET coroutine, and binds single handlers to the
 * same pool. A read checks the request first and goes to the pool once nothing is missing; there
 * the settings load and the page's document run as one step. Page and pool are held by reference,
 * so both must stay alive while requests are served.
 */
#include "admin/settings/settings_route_support.hpp"

#include <utility>

#include "admin/admin_services.hpp"
#include "async/blocking_step.hpp"
#include "settings/open_nap_settings_control.hpp"
#include "settings/open_nap_settings_load.hpp"

namespace kestrum {

// Null also when the request has no services at all, so a caller holding a non-null control may
// dereference request.services.
std::shared_ptr<OpenNapSettingsControl> request_settings_control(const AdminRequest& request) {
  return request.services ? request.services->settings_control : nullptr;
}

AdminResponse missing_settings_control() {
  return AdminResponse::missing_service("OpenNapSettingsControl");
}

namespace {

boost::asio::awaitable<AdminResponse> read_settings_page(const SettingsReadRoute& page,
                                                         BlockingPool& pool, AdminRequest request) {
  if (page.needs_admin && !authenticated_admin_from_request(request)) {
    co_return admin_missing_administrator();
  }
  const std::shared_ptr<OpenNapSettingsControl> control = request_settings_control(request);
  if (!control) {
    co_return missing_settings_control();
  }
  if (page.missing != nullptr) {
    if (const std::string_view name = page.missing(*request.services); !name.empty()) {
      co_return AdminResponse::missing_service(name);
    }
  }
  // The step owns its share of the services and its own database value, so it needs nothing from
  // the coroutine frame except the page, which lives in the route table.
  auto read = [&page, services = request.services,
               database = control->database()]() -> std::optional<std::string> {
    const auto settings = load_open_nap_settings(database);
    if (!settings) {
      return std::nullopt;
    }
    return page.document(*settings, *services, database);
  };
  auto document = co_await run_blocking_step(pool, std::move(read));
  // Two layers: the outer optional is empty when the step was lost, the inner one when the load or
  // the page's document failed.
  if (!document || !*document) {
    co_return AdminResponse::error(503, page.unavailable);
  }
  co_return AdminResponse::json(200, std::move(**document));
}

} // namespace

AdminRouter settings_route_router(
    std::string_view method, std::string_view path, SettingsRouteState state,
    boost::asio::awaitable<AdminResponse> (*serve)(BlockingPool&, AdminRequest)) {
  // Dereferenced while the router is built, so state.pool must be set by then; the state itself
  // need not outlive this call.
  BlockingPool& pool = *state.pool;
  AdminRouter router;
  router.route(method, path,
               [&pool, serve](AdminRequest request) { return serve(pool, std::move(request)); });
  return router;
}

AdminRouter settings_page_read_router(std::span<const SettingsReadRoute> routes,
                                      SettingsRouteState state) {
  return settings_page_router("GET", routes, state, read_settings_page);
}

} // namespace kestrum
