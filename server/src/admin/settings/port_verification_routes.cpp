#include "admin/settings/port_verification_routes.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "admin/admin_services.hpp"
#include "admin/skerrow/skerrow_route_support.hpp"
#include "async/blocking_step.hpp"
#include "documents/admin_api/status_documents.hpp"
#include "dyndns/provider_requests.hpp"
#include "dyndns/skerrow_link.hpp"
#include "json/json_codec.hpp"
#include "links/store/link_runtime_settings.hpp"
#include "links/store/link_settings_store.hpp"
#include "settings/open_nap_settings_control.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;
using admin_api::PortVerificationRequest;

constexpr std::string_view kVerificationUnavailable = "port_verification_unavailable";
constexpr std::string_view kUpnpUnavailable = "upnp_settings_unavailable";

// The services both routes take, in the order a missing one is named.
struct PortCheckServices {
  std::shared_ptr<OpenNapSettingsControl> control;
  std::shared_ptr<SkerrowLink> link;
};

std::expected<PortCheckServices, AdminResponse> port_check_services(const AdminRequest& request) {
  if (!authenticated_admin_from_request(request)) {
    return std::unexpected(admin_missing_administrator());
  }
  std::shared_ptr<OpenNapSettingsControl> control = request_settings_control(request);
  if (!control) {
    return std::unexpected(missing_settings_control());
  }
  auto link = skerrow_link_of(request);
  if (!link) {
    return std::unexpected(std::move(link.error()));
  }
  if (!request.services->detected_external_address) {
    return std::unexpected(AdminResponse::missing_service("DetectedExternalAddress"));
  }
  return PortCheckServices{std::move(control), std::move(*link)};
}

std::vector<std::uint16_t> listener_endpoint_ports(const OpenNapRuntimeSettings& settings) {
  std::vector<std::uint16_t> ports;
  ports.reserve(settings.endpoints.size());
  for (const ListenerEndpoint& endpoint : settings.endpoints) {
    ports.push_back(endpoint.port);
  }
  return ports;
}

std::vector<admin_api::PortVerificationResult> verification_results(const PortReachabilities& checked) {
  std::vector<admin_api::PortVerificationResult> results;
  results.reserve(checked.size());
  for (const auto& [port, reachability] : checked) {
    results.push_back({port, reachability});
  }
  return results;
}

admin_api::UpnpMapping upnp_mapping_word(const upnp::UpnpMappingOutcome& outcome) {
  using Kind = upnp::UpnpMappingOutcome::Kind;
  using admin_api::UpnpMapping;
  switch (outcome.kind) {
  case Kind::Mapped:
    return UpnpMapping::Mapped;
  case Kind::MappedBehindNat:
    return UpnpMapping::MappedBehindNat;
  case Kind::NoGateway:
    return UpnpMapping::NoGateway;
  case Kind::Refused:
    switch (outcome.refusal.kind) {
    case upnp::UpnpRefusal::Conflict:
      return UpnpMapping::RefusedConflict;
    case upnp::UpnpRefusal::Lease:
      return UpnpMapping::RefusedLease;
    case upnp::UpnpRefusal::Other:
      return UpnpMapping::Refused;
    }
    return UpnpMapping::Refused;
  case Kind::Failed:
    return UpnpMapping::Failed;
  }
  return UpnpMapping::Failed;
}

admin_api::UpnpRunResponse upnp_run_response(const std::vector<upnp::UpnpMappingReport>& reports) {
  admin_api::UpnpRunResponse response;
  response.results.reserve(reports.size());
  for (const upnp::UpnpMappingReport& report : reports) {
    admin_api::UpnpMappingResult result;
    result.port = report.port;
    result.mapping = upnp_mapping_word(report.outcome);
    if (result.mapping == admin_api::UpnpMapping::MappedBehindNat && report.outcome.external_address) {
      result.router_address = ip_address_text(*report.outcome.external_address);
    }
    result.reachability = report.reachability;
    response.results.push_back(std::move(result));
  }
  return response;
}

asio::awaitable<AdminResponse> post_port_verification(BlockingPool& pool, AdminRequest request) {
  auto services = port_check_services(request);
  if (!services) {
    co_return std::move(services.error());
  }
  auto body = request_document<PortVerificationRequest>(request);
  if (!body) {
    co_return std::move(body.error());
  }
  Database database = services->control->database();
  std::optional<OpenNapSettings> settings = co_await load_settings_step(pool, std::move(database));
  if (!settings) {
    co_return AdminResponse::error(503, kVerificationUnavailable);
  }
  auto verify = [link = services->link, ports = std::move(body->ports),
                 runtime = std::move(settings->runtime), database = services->control->database()]() mutable {
    if (ports.empty()) {
      auto links = load_link_runtime_settings(database);
      ports = default_verification_ports(runtime, links ? &*links : nullptr);
    }
    return upnp::verify_upnp_ports(*link, ports);
  };
  auto step = run_blocking_step(pool, std::move(verify));
  const std::optional<PortReachabilities> checked = co_await std::move(step);
  if (!checked) {
    co_return AdminResponse::error(503, kVerificationUnavailable);
  }
  const admin_api::PortVerificationResponse response{std::string(kSkerrowProviderOrigin),
                                                     verification_results(*checked)};
  co_return AdminResponse::json(200, json_to_text(response));
}

asio::awaitable<AdminResponse> post_upnp_run(std::shared_ptr<const PortVerificationRouteState> state,
                                             AdminRequest request) {
  auto services = port_check_services(request);
  if (!services) {
    co_return std::move(services.error());
  }
  BlockingPool& pool = *state->pool;
  Database database = services->control->database();
  std::optional<OpenNapSettings> settings = co_await load_settings_step(pool, std::move(database));
  if (!settings) {
    co_return AdminResponse::error(503, kUpnpUnavailable);
  }
  if (!settings->runtime.upnp_enabled) {
    co_return AdminResponse::error(409, "upnp_disabled");
  }
  auto run = [state, link = services->link, ports = listener_endpoint_ports(settings->runtime)] {
    if (state->upnp_run) {
      return state->upnp_run(*link, ports);
    }
    return upnp::map_and_verify_upnp_ports(*link, ports);
  };
  auto step = run_blocking_step(pool, std::move(run));
  const std::optional<std::vector<upnp::UpnpMappingReport>> reports = co_await std::move(step);
  if (!reports) {
    co_return AdminResponse::error(503, kUpnpUnavailable);
  }
  co_return AdminResponse::json(200, json_to_text(upnp_run_response(*reports)));
}

} // namespace

std::vector<std::uint16_t> default_verification_ports(const OpenNapRuntimeSettings& settings,
                                                      const LinkRuntimeSettings* links) {
  std::vector<std::uint16_t> ports = listener_endpoint_ports(settings);
  if (links != nullptr && links->redirect_enabled) {
    ports.insert(ports.end(), links->meta_ports.begin(), links->meta_ports.end());
  }
  return ports;
}

AdminRouter port_verification_routes(PortVerificationRouteState state) {
  const auto shared = std::make_shared<const PortVerificationRouteState>(std::move(state));
  AdminRouter router =
      admin_routes_over(shared, {
                                    {"POST", "/api/v1/admin/settings/upnp/run", post_upnp_run},
                                });
  router.route("POST", "/api/v1/admin/port-verification", [shared](AdminRequest request) {
    return post_port_verification(*shared->pool, std::move(request));
  });
  return router;
}

} // namespace kestrum
