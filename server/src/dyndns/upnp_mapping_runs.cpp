#include "dyndns/upnp_mapping_runs.hpp"

#include <algorithm>

#include "dyndns/skerrow_link.hpp"
#include "dyndns/upnp_transports.hpp"
#include "dyndns/upnp_xml.hpp"

namespace kestrum::upnp {
namespace {

std::vector<std::uint16_t> distinct_mapping_ports(std::span<const std::uint16_t> ports) {
  std::vector<std::uint16_t> kept;
  for (const std::uint16_t port : ports) {
    if (port == 0 || std::ranges::find(kept, port) != kept.end()) {
      continue;
    }
    if (kept.size() == kUpnpMostPorts) {
      break;
    }
    kept.push_back(port);
  }
  return kept;
}

UpnpPortOutcomes every_port(std::span<const std::uint16_t> ports, UpnpMappingOutcome::Kind kind) {
  UpnpPortOutcomes outcomes;
  for (const std::uint16_t port : ports) {
    outcomes.emplace_back(port, UpnpMappingOutcome{kind, std::nullopt, {}});
  }
  return outcomes;
}

} // namespace

UpnpPortOutcomes map_ports(SsdpSearch& search, UpnpHttp& http, std::span<const std::uint16_t> ports,
                           const LocalAddressToward& local_toward) {
  const std::vector<std::uint16_t> kept = distinct_mapping_ports(ports);
  if (kept.empty()) {
    return {};
  }
  const std::optional<UpnpGateway> gateway = discover_gateway(search, http);
  if (!gateway) {
    return every_port(kept, UpnpMappingOutcome::Kind::NoGateway);
  }
  std::optional<IpAddress> client;
  constexpr std::string_view scheme = "http://";
  if (gateway->control_url.starts_with(scheme)) {
    if (const auto host = parse_ipv4_address(url_host(std::string_view(gateway->control_url).substr(scheme.size())))) {
      client = local_toward(*host);
    }
  }
  if (!client) {
    return every_port(kept, UpnpMappingOutcome::Kind::Failed);
  }
  UpnpPortOutcomes outcomes;
  for (const std::uint16_t port : kept) {
    outcomes.emplace_back(port, map_port(http, *gateway, port, *client));
  }
  return outcomes;
}

std::vector<UpnpMappingReport> map_and_verify_ports(SsdpSearch& search, UpnpHttp& http,
                                                    std::span<const std::uint16_t> ports,
                                                    const PortChecker& checker,
                                                    const LocalAddressToward& local_toward) {
  const UpnpPortOutcomes mapped = map_ports(search, http, ports, local_toward);
  std::vector<std::uint16_t> checked_ports;
  for (const auto& [port, outcome] : mapped) {
    checked_ports.push_back(port);
  }
  const PortReachabilities reachabilities = checker(checked_ports);
  std::vector<UpnpMappingReport> reports;
  for (const auto& [port, outcome] : mapped) {
    UpnpMappingReport report{outcome, port, PortReachability::NotChecked};
    const auto found = std::ranges::find_if(
        reachabilities, [port](const auto& pair) { return pair.first == port; });
    if (found != reachabilities.end()) {
      report.reachability = found->second;
    }
    reports.push_back(std::move(report));
  }
  return reports;
}

void unmap_port(SsdpSearch& search, UpnpHttp& http, std::uint16_t port) {
  const std::optional<UpnpGateway> gateway = discover_gateway(search, http);
  if (!gateway) {
    return;
  }
  (void)http.post_soap(gateway->control_url,
                       delete_port_mapping_request(gateway->service_type, port));
}

UpnpPortOutcomes map_upnp_ports(std::span<const std::uint16_t> ports) {
  UdpSsdpSearch search;
  CurlUpnpHttp http;
  return map_ports(search, http, ports, &local_ipv4_toward);
}

void unmap_upnp_ports(std::span<const std::uint16_t> ports) {
  UdpSsdpSearch search;
  CurlUpnpHttp http;
  for (const std::uint16_t port : ports) {
    unmap_port(search, http, port);
  }
}

std::vector<UpnpMappingReport> map_and_verify_upnp_ports(SkerrowLink& link,
                                                         std::span<const std::uint16_t> ports) {
  UdpSsdpSearch search;
  CurlUpnpHttp http;
  const PortChecker checker = [&link](std::span<const std::uint16_t> checked) {
    return verify_upnp_ports(link, checked);
  };
  return map_and_verify_ports(search, http, ports, checker, &local_ipv4_toward);
}

PortReachabilities verify_upnp_ports(SkerrowLink& link, std::span<const std::uint16_t> ports) {
  return verify_ports(link.transport(), link.origins(), link.port_check_limiter(), ports,
                      link.detected_external_address());
}

} // namespace kestrum::upnp
