#include "intake/trap_port_plan.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <utility>

#include "core/diagnostic_line.hpp"
#include "intake/served_listener_ports.hpp"

namespace kestrum {
namespace {

// Ordered keys of endpoints and addresses, so that membership tests stay logarithmic
// however many endpoints or trap ports a stored document lists.
using AddressKey = std::pair<IpAddress::Family, std::array<std::uint8_t, 16>>;
using EndpointKey = std::pair<AddressKey, std::uint16_t>;

AddressKey key_of(const IpAddress& address) {
  return {address.family, address.octets};
}

EndpointKey key_of(const ListenerEndpoint& endpoint) {
  return {key_of(endpoint.address), endpoint.port};
}

std::vector<IpAddress> distinct_addresses(std::span<const ListenerEndpoint> served) {
  std::vector<IpAddress> addresses;
  std::set<AddressKey> seen;
  for (const ListenerEndpoint& endpoint : served) {
    if (seen.insert(key_of(endpoint.address)).second) {
      addresses.push_back(endpoint.address);
    }
  }
  return addresses;
}

} // namespace

std::vector<IpAddress> collect_distinct_addresses(std::span<const ListenerEndpoint> configured,
                                                  bool listen_ipv6) {
  return distinct_addresses(served_listener_ports(configured, listen_ipv6));
}

std::vector<IpAddress> collect_distinct_addresses(const OpenNapRuntimeSettings& settings) {
  return collect_distinct_addresses(settings.endpoints, settings.side.listen_ipv6);
}

ListenerPlan check_trap_ports(const ListenerPlan& configured, bool listen_ipv6,
                              bool enable_trap_port, std::span<const std::uint16_t> trap_ports) {
  std::vector<ListenerEndpoint> endpoints =
      served_listener_ports(configured.endpoints, listen_ipv6);
  const std::vector<IpAddress> addresses = distinct_addresses(endpoints);
  std::set<EndpointKey> present;
  bool repeated = false;
  for (const ListenerEndpoint& endpoint : endpoints) {
    repeated = !present.insert(key_of(endpoint)).second || repeated;
  }

  if (enable_trap_port) {
    std::vector<std::uint16_t> ports(trap_ports.begin(), trap_ports.end());
    std::ranges::sort(ports);
    const auto [first_repeat, end] = std::ranges::unique(ports);
    ports.erase(first_repeat, end);
    for (const std::uint16_t port : ports) {
      if (port == 0) {
        continue;
      }
      for (const IpAddress& address : addresses) {
        const ListenerEndpoint trap{address, port};
        if (!present.insert(key_of(trap)).second) {
          DiagnosticLine("KESTRUM_TRAP_PORT_DEGRADED")
              .field("error_id", "port-already-served")
              .emit();
          continue;
        }
        endpoints.push_back(trap);
      }
    }
  }

  if (endpoints.empty() || repeated) {
    return configured;
  }
  // The list holds no endpoint twice, so each wildcard endpoint is met once here.
  ListenerPlan plan;
  std::set<EndpointKey> configured_keys;
  for (const ListenerEndpoint& endpoint : configured.endpoints) {
    configured_keys.insert(key_of(endpoint));
  }
  const IpAddress any_v6 = ipv6_wildcard_address();
  for (const ListenerEndpoint& endpoint : endpoints) {
    if (endpoint.address == any_v6 && !configured_keys.contains(key_of(endpoint))) {
      plan.extra_endpoints.push_back(endpoint);
    }
  }
  plan.endpoints = std::move(endpoints);
  return plan;
}

ListenerPlan check_trap_ports(const OpenNapRuntimeSettings& settings) {
  return check_trap_ports(ListenerPlan{settings.endpoints, settings.extra_endpoints},
                          settings.side.listen_ipv6, settings.enable_trap_port,
                          settings.trap_ports);
}

} // namespace kestrum
