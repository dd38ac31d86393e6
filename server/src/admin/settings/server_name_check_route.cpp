#include "admin/settings/server_name_check_route.hpp"

#include <memory>
#include <utility>

#include "admin/admin_services.hpp"
#include "admin/settings/settings_route_support.hpp"
#include "documents/admin_api/status_documents.hpp"
#include "json/json_codec.hpp"
#include "service/shared/server_name_check.hpp"
#include "service/tasks/server_name_pass.hpp"
#include "settings/open_nap_settings_control.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;

std::vector<std::string> address_texts(const std::vector<IpAddress>& addresses) {
  std::vector<std::string> texts;
  texts.reserve(addresses.size());
  for (const IpAddress& address : addresses) {
    texts.push_back(ip_address_text(address));
  }
  return texts;
}

admin_api::ServerNameCheckDocument check_document(const ServerNameCheckResult& result,
                                                  bool external_fixed) {
  admin_api::ServerNameCheckDocument document;
  document.host = result.host;
  document.verdict = result.ipv4_verdict;
  document.resolved = address_texts(result.resolved_ipv4);
  if (result.external_ipv4) {
    document.external = ip_address_text(*result.external_ipv4);
  }
  document.external_fixed = external_fixed;
  if (result.ipv6) {
    admin_api::ServerNameIpv6Check ipv6;
    ipv6.verdict = result.ipv6->verdict;
    ipv6.resolved = address_texts(result.ipv6->resolved);
    if (result.ipv6->local) {
      ipv6.local = ip_address_text(*result.ipv6->local);
    }
    document.ipv6 = std::move(ipv6);
  }
  return document;
}

std::string_view missing_check_service(const AdminServices* services) {
  if (services == nullptr || !services->settings_control) {
    return "OpenNapSettingsControl";
  }
  if (!services->server_name_check) {
    return "ServerNameCheckService";
  }
  if (!services->local_ipv6) {
    return "LocalIpv6";
  }
  if (!services->detected_external_address) {
    return "DetectedExternalAddress";
  }
  return "";
}

asio::awaitable<AdminResponse> get_server_name_check(std::shared_ptr<const ServerNameCheckRouteState> state,
                                                     AdminRequest request) {
  if (!authenticated_admin_from_request(request)) {
    co_return admin_missing_administrator();
  }
  if (const std::string_view missing = missing_check_service(request.services.get());
      !missing.empty()) {
    co_return AdminResponse::missing_service(missing);
  }
  const std::shared_ptr<const AdminServices> services = request.services;
  BlockingPool& pool = *state->pool;
  Database database = services->settings_control->database();
  const std::optional<OpenNapSettings> settings = co_await load_settings_step(pool, std::move(database));
  if (!settings) {
    co_return AdminResponse::error(503, "server_name_check_unavailable");
  }
  ServerNameCheckSources sources{&pool, services->local_ipv6, services->detected_external_address,
                                 state->lookup};
  const ServerNameCheckOutcome outcome =
      co_await compare_server_name(std::move(sources), settings->runtime);
  (void)services->server_name_check->check_server_name(outcome.result);
  co_return AdminResponse::json(200, json_to_text(check_document(outcome.result, outcome.external_fixed)));
}

} // namespace

AdminRouter server_name_check_router(ServerNameCheckRouteState state) {
  return admin_routes_over(std::move(state),
                           {
                               {"GET", "/api/v1/admin/server-name-check", get_server_name_check},
                           });
}

} // namespace kestrum
