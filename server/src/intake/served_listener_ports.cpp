#include "intake/served_listener_ports.hpp"

#include <set>

namespace kestrum {

IpAddress ipv4_wildcard_address() noexcept {
  return IpAddress{IpAddress::Family::V4, {}};
}

IpAddress ipv6_wildcard_address() noexcept {
  return IpAddress{IpAddress::Family::V6, {}};
}

std::vector<ListenerEndpoint> served_listener_ports(std::span<const ListenerEndpoint> configured,
                                                    bool listen_ipv6) {
  std::vector<ListenerEndpoint> served(configured.begin(), configured.end());
  if (!listen_ipv6) {
    return served;
  }
  const IpAddress any_v4 = ipv4_wildcard_address();
  const IpAddress any_v6 = ipv6_wildcard_address();
  // Ports already served on [::], configured or twinned; a set keeps a long stored
  // endpoint list from making this quadratic.
  std::set<std::uint16_t> v6_wildcard_ports;
  for (const ListenerEndpoint& endpoint : configured) {
    if (endpoint.address == any_v6) {
      v6_wildcard_ports.insert(endpoint.port);
    }
  }
  for (const ListenerEndpoint& endpoint : configured) {
    if (endpoint.address != any_v4 || endpoint.port == 0) {
      continue;
    }
    if (v6_wildcard_ports.insert(endpoint.port).second) {
      served.push_back(ListenerEndpoint{any_v6, endpoint.port});
    }
  }
  return served;
}

} // namespace kestrum
