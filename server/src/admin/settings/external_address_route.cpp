#include "admin/settings/external_address_route.hpp"

#include <memory>
#include <optional>
#include <utility>

#include "admin/admin_services.hpp"
#include "admin/settings/settings_read_documents.hpp"
#include "async/blocking_step.hpp"
#include "dyndns/detected_external_address.hpp"
#include "dyndns/local_ipv6.hpp"
#include "intake/trap_port_plan.hpp"
#include "json/json_codec.hpp"
#include "settings/open_nap_settings_control.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;

std::string_view missing_address_service(const AdminServices* services) {
  if (services == nullptr || !services->detected_external_address) {
    return "DetectedExternalAddress";
  }
  if (!services->local_ipv6) {
    return "LocalIpv6";
  }
  return services->settings_control ? "" : "OpenNapSettingsControl";
}

asio::awaitable<AdminResponse> get_external_address(BlockingPool& pool, AdminRequest request) {
  if (!authenticated_admin_from_request(request)) {
    co_return admin_missing_administrator();
  }
  if (const std::string_view missing = missing_address_service(request.services.get());
      !missing.empty()) {
    co_return AdminResponse::missing_service(missing);
  }
  const std::shared_ptr<const AdminServices> services = request.services;
  Database database = services->settings_control->database();
  const std::optional<OpenNapSettings> settings =
      co_await load_settings_step(pool, std::move(database));
  const ObservedIpv6 observed = services->local_ipv6->observed();
  std::optional<LocalIpv6Status> local;
  if (settings) {
    auto select = [ipv6 = services->local_ipv6, served = collect_distinct_addresses(settings->runtime)] {
      return select_local_ipv6_address(*ipv6, served);
    };
    local = co_await run_blocking_step(pool, std::move(select));
  }
  co_return AdminResponse::json(
      200, json_to_text(external_address_document(*services->detected_external_address, local,
                                                  observed)));
}

} // namespace

AdminRouter external_address_router(SettingsRouteState state) {
  return settings_route_router("GET", "/api/v1/admin/external-address", state, get_external_address);
}

} // namespace kestrum
