/*
 * Runs a settings save from request to committed answer, with the route table supplying what
 * differs between pages. The body becomes a change object, the change is applied to freshly loaded
 * settings, and the result is stored against the client's revision. Pool steps own what they
 * capture, because a step may outlive the coroutine that started it. The guard and the apply step
 * also serve handlers that do not use the table.
 */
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
  auto guard = guard_settings_write(request, route.missing);
  if (!guard) {
    co_return std::move(guard.error());
  }
  // A successful guard proves that request.services is set, as the control was found through it;
  // the dereferences below rely on this.
  const std::shared_ptr<OpenNapSettingsControl> control = guard->control;
  const std::shared_ptr<const AdminServices> services = request.services;
  auto change = route.read(request.request_body(), *services);
  if (!change) {
    co_return AdminResponse::refusal(change.error());
  }
  const std::optional<std::uint64_t> expected = read_if_match_header(request);
  if (!expected) {
    co_return if_match_required_response();
  }
  // Checked after If-Match, so a request that breaks a document rule and also lacks the header
  // gets 428.
  if (change->early) {
    co_return AdminResponse::json(change->early->status, std::move(change->early->body));
  }
  Database database = control->database();
  std::optional<OpenNapSettings> settings = co_await load_settings_step(pool, std::move(database));
  if (!settings) {
    co_return AdminResponse::error(503, route.unavailable);
  }
  // The outer optional is empty when the pool lost the step; the inner error is the route's own
  // refusal. The inline branch below always fills the outer one.
  std::optional<std::expected<OpenNapRuntimeSettings, SettingsRefusal>> changed;
  if (route.change_blocks) {
    auto step = [make = std::move(change->change), runtime = settings->runtime, services]() mutable {
      return make(std::move(runtime), *services);
    };
    changed = co_await run_blocking_step(pool, std::move(step));
    if (!changed) {
      co_return AdminResponse::error(503, route.unavailable);
    }
  } else {
    changed = change->change(settings->runtime, *services);
  }
  if (!*changed) {
    co_return AdminResponse::json(changed->error().status, std::move(changed->error().body));
  }
  // Replaces the runtime part alone; the rest of the loaded settings goes to the apply as it was
  // read.
  settings->runtime = std::move(**changed);
  // Shared with the pool's task: a step lost on the pool must not write a freed frame.
  auto step_refusal = std::make_shared<std::optional<SettingsRefusal>>();
  // Stays an empty function when the page has no rows of its own.
  SettingsTransactionStep step;
  if (change->in_transaction) {
    step = [rows = std::move(change->in_transaction),
            step_refusal](Connection& connection) -> std::expected<void, OpenNapSettingsError> {
      auto written = rows(connection);
      if (!written) {
        *step_refusal = std::move(written.error());
        // The store's error type cannot carry the route's status and body, so these are parked in
        // step_refusal and InvalidSettings is returned to make the apply fail.
        return std::unexpected(OpenNapSettingsError::of(OpenNapSettingsError::Kind::InvalidSettings));
      }
      return {};
    };
  }
  // The actor is copied into an owned string and the settings are moved in, so the task does not
  // depend on this frame.
  auto store = [control, expected = *expected, settings = std::move(*settings),
                actor = std::string(guard->admin.actor()), wallop = change->wallop_server_bans,
                step = std::move(step)]() mutable {
    return apply_open_nap_settings(*control, expected, std::move(settings), actor, wallop, step);
  };
  auto stored = co_await run_blocking_step(pool, std::move(store));
  if (!stored) {
    co_return AdminResponse::error(503, route.unavailable);
  }
  // Must come before the general mapping: the parked refusal travels as InvalidSettings and would
  // otherwise be answered with the route's invalid_on_apply code or its 503.
  if (!*stored && step_refusal->has_value()) {
    co_return AdminResponse::json((*step_refusal)->status, std::move((*step_refusal)->body));
  }
  if (!*stored) {
    co_return settings_store_refusal(stored->error(), route.invalid_on_apply, route.unavailable);
  }
  // Runs after the store reported success, so a rolled-back write never goes live, and before the
  // route's own hook, which can then see the new live value.
  if (change->committed) {
    change->committed();
  }
  if (route.after != nullptr) {
    // By now in_transaction has been moved from, and so has the change function if it ran on the
    // pool; a hook may read wallop_server_bans but must not call those two.
    route.after(**stored, *change, *services);
  }
  co_return AdminResponse::json(200, route.answer(**stored, *services));
}

} // namespace

std::expected<SettingsWriteGuard, AdminResponse>
guard_settings_write(const AdminRequest& request,
                     std::string_view (*missing)(const AdminServices&)) {
  std::optional<AuthenticatedAdmin> admin = authenticated_admin_from_request(request);
  if (!admin) {
    return std::unexpected(admin_missing_administrator());
  }
  std::shared_ptr<OpenNapSettingsControl> control = request_settings_control(request);
  if (!control) {
    return std::unexpected(missing_settings_control());
  }
  if (missing != nullptr) {
    // Safe to dereference after the control check above, since absent services yield a null
    // control.
    if (const std::string_view name = missing(*request.services); !name.empty()) {
      return std::unexpected(AdminResponse::missing_service(name));
    }
  }
  return SettingsWriteGuard{std::move(*admin), std::move(control)};
}

// Borrows the body from AdminResponse::error, so a route's refusal has the same JSON shape as an
// error answered directly.
SettingsRefusal settings_refusal(unsigned status, std::string_view code) {
  return {status, AdminResponse::error(status, code).body};
}

// Passes no operator-notice switch and no transaction rows to the apply. The caller has to tell a
// lost step (empty optional) from a refused store (inner error).
boost::asio::awaitable<std::optional<std::expected<OpenNapSettings, OpenNapSettingsError>>>
apply_settings_step(BlockingPool& pool, std::shared_ptr<OpenNapSettingsControl> control,
                    std::uint64_t expected, OpenNapSettings settings, std::string actor) {
  auto store = [control = std::move(control), expected, settings = std::move(settings),
                actor = std::move(actor)]() mutable {
    return apply_open_nap_settings(*control, expected, std::move(settings), actor);
  };
  co_return co_await run_blocking_step(pool, std::move(store));
}

AdminRouter settings_write_router(std::span<const SettingsWriteRoute> routes,
                                  SettingsRouteState state) {
  return settings_page_router("PUT", routes, state, write_settings_page);
}

} // namespace kestrum
