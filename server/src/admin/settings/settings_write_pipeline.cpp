#include "admin/settings/settings_write_pipeline.hpp"

#include <memory>
#include <utility>

#include "admin/settings/settings_revision.hpp"
#include "async/blocking_step.hpp"
#include "settings/open_nap_settings_apply.hpp"
#include "settings/open_nap_settings_control.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;

asio::awaitable<AdminResponse> write_settings_page(const SettingsWriteRoute& route,
                                                   BlockingPool& pool, AdminRequest request) {
  const std::optional<AuthenticatedAdmin> admin = authenticated_admin_from_request(request);
  if (!admin) {
    co_return admin_missing_administrator();
  }
  const std::shared_ptr<OpenNapSettingsControl> control = request_settings_control(request);
  if (!control) {
    co_return missing_settings_control();
  }
  const std::shared_ptr<const AdminServices> services = request.services;
  if (route.missing != nullptr) {
    if (const std::string_view name = route.missing(*services); !name.empty()) {
      co_return AdminResponse::missing_service(name);
    }
  }
  auto change = route.read(request.request_body(), *services);
  if (!change) {
    co_return AdminResponse::refusal(change.error());
  }
  const std::optional<std::uint64_t> expected = read_if_match_header(request);
  if (!expected) {
    co_return if_match_required_response();
  }
  if (change->early) {
    co_return AdminResponse::json(change->early->status, std::move(change->early->body));
  }
  Database database = control->database();
  std::optional<OpenNapSettings> settings = co_await load_settings_step(pool, std::move(database));
  if (!settings) {
    co_return AdminResponse::error(503, route.unavailable);
  }
  auto changed = change->change(settings->runtime, *services);
  if (!changed) {
    co_return AdminResponse::json(changed.error().status, std::move(changed.error().body));
  }
  settings->runtime = std::move(*changed);
  auto store = [control, expected = *expected, settings = std::move(*settings),
                actor = std::string(admin->actor()), wallop = change->wallop_server_bans]() mutable {
    return apply_open_nap_settings(*control, expected, std::move(settings), actor, wallop);
  };
  auto stored = co_await run_blocking_step(pool, std::move(store));
  if (!stored) {
    co_return AdminResponse::error(503, route.unavailable);
  }
  if (!*stored) {
    switch (stored->error().kind) {
    case OpenNapSettingsError::Kind::RevisionConflict:
      co_return revision_conflict_response();
    case OpenNapSettingsError::Kind::InvalidSettings:
    case OpenNapSettingsError::Kind::InvalidUpdater:
      if (!route.invalid_on_apply.empty()) {
        co_return AdminResponse::error(422, route.invalid_on_apply);
      }
      break;
    default:
      break;
    }
    co_return AdminResponse::error(503, route.unavailable);
  }
  if (route.after != nullptr) {
    route.after(**stored, *change, *services);
  }
  co_return AdminResponse::json(200, route.answer(**stored, *services));
}

} // namespace

SettingsRefusal settings_refusal(unsigned status, std::string_view code) {
  return {status, AdminResponse::error(status, code).body};
}

AdminRouter settings_write_router(std::span<const SettingsWriteRoute> routes,
                                  SettingsRouteState state) {
  BlockingPool& pool = *state.pool;
  AdminRouter router;
  for (const SettingsWriteRoute& route : routes) {
    router.route("PUT", route.path, [&route, &pool](AdminRequest request) {
      return write_settings_page(route, pool, std::move(request));
    });
  }
  return router;
}

} // namespace kestrum
