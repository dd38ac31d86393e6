#include "admin/settings/listener_settings_write_route.hpp"

#include <memory>
#include <optional>
#include <utility>

#include "admin/admin_services.hpp"
#include "admin/settings/settings_read_documents.hpp"
#include "admin/settings/settings_write_pipeline.hpp"
#include "async/blocking_step.hpp"
#include "documents/admin_api/settings_documents.hpp"
#include "intake/open_nap_listener_service.hpp"
#include "intake/trap_port_plan.hpp"
#include "settings/open_nap_settings_control.hpp"
#include "settings/open_nap_settings_load.hpp"
#include "settings/runtime_settings_setters.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;
using admin_api::ListenerSettingsDocument;

constexpr std::string_view kListenerUnavailable = "listener_settings_unavailable";

std::string_view needs_listener(const AdminServices& services) {
  return services.open_nap_listener ? "" : "OpenNapListenerService";
}

// The configured endpoints of the document: IP literals, no port 0, at least one, none
// twice.
std::optional<std::vector<ListenerEndpoint>> configured_endpoints(const ListenerSettingsDocument& d) {
  std::vector<ListenerEndpoint> endpoints;
  for (const admin_api::ListenerEndpointDocument& entry : d.endpoints) {
    const std::optional<IpAddress> address = parse_ip_address(entry.address);
    if (!address || entry.port == 0) {
      return std::nullopt;
    }
    const ListenerEndpoint endpoint{*address, entry.port};
    if (std::ranges::find(endpoints, endpoint) != endpoints.end()) {
      return std::nullopt;
    }
    endpoints.push_back(endpoint);
  }
  if (endpoints.empty()) {
    return std::nullopt;
  }
  return endpoints;
}

// The document's values on a copy of the loaded settings, in the order the rules are
// checked; none when one refuses.
std::optional<OpenNapRuntimeSettings> changed_runtime(OpenNapRuntimeSettings s,
                                                      const ListenerSettingsDocument& d) {
  auto endpoints = configured_endpoints(d);
  if (!endpoints) {
    return std::nullopt;
  }
  auto ported = apply_listener_ports(std::move(s), ListenerPlan{std::move(*endpoints), {}},
                                     d.max_sessions, SettingsDuration{d.login_timeout_seconds, 0});
  if (!ported || d.max_connections_per_ip > kMaxConnectionsPerIp) {
    return std::nullopt;
  }
  ported->max_connections_per_ip = d.max_connections_per_ip;
  ported->new_logins_per_minute = d.max_new_logins_per_minute;
  ported->reconnect_cooldown_enabled = d.reconnect_cooldown_enabled;
  if (d.listen_ipv6) {
    ported->side.listen_ipv6 = *d.listen_ipv6;
  }
  return std::move(*ported);
}

asio::awaitable<AdminResponse> put_listener_settings(BlockingPool& pool, AdminRequest request) {
  auto front = settings_write_front<ListenerSettingsDocument>(request, needs_listener);
  if (!front) {
    co_return std::move(front.error());
  }
  const std::shared_ptr<OpenNapSettingsControl> control = front->control;
  const std::shared_ptr<const OpenNapListenerService> listener = request.services->open_nap_listener;
  auto load = [database = control->database()] { return load_open_nap_settings(database); };
  auto loaded = co_await run_blocking_step(pool, std::move(load));
  if (!loaded || !*loaded) {
    co_return AdminResponse::error(503, kListenerUnavailable);
  }
  OpenNapSettings& settings = **loaded;
  std::optional<OpenNapRuntimeSettings> runtime =
      changed_runtime(std::move(settings.runtime), front->document);
  if (!runtime) {
    co_return AdminResponse::error(400, "invalid_listener_settings");
  }
  settings.runtime = std::move(*runtime);
  auto applied = co_await apply_settings_step(pool, control, front->expected, std::move(settings),
                                              std::string(front->admin.actor()));
  if (!applied) {
    co_return AdminResponse::error(503, kListenerUnavailable);
  }
  if (!*applied) {
    co_return settings_store_refusal(applied->error(), {}, kListenerUnavailable);
  }
  const OpenNapSettings& saved = **applied;
  ListenerPlan plan = check_trap_ports(saved.runtime);
  const auto rebound = co_await listener->apply(std::move(plan), saved.runtime.endpoints);
  if (!rebound) {
    co_return AdminResponse::json(409, R"({"error":"listener_bind_failed","settingsSaved":true})");
  }
  co_return AdminResponse::json(
      200, admin_api::settings_document_text(saved.revision, listener_settings_document(saved.runtime)));
}

} // namespace

AdminRouter listener_settings_write_route(SettingsRouteState state) {
  return settings_route_router("PUT", "/api/v1/admin/settings/listener", state, put_listener_settings);
}

} // namespace kestrum
