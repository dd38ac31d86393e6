#pragma once

// Mapping runs over the UPnP gateway client: what the mapping task and the
// administration call. Each run makes its own discovery and keeps nothing. Outcomes,
// never errors; nothing is written here. Blocking.
//
// map_ports: the non-zero ports, each once in order, at most eight (the rest dropped
// without an entry); none left: no traffic. No gateway: every port no_gateway. The
// internal client is local_ipv4_toward the control URL's IPv4 host; an IPv6 or unknown
// host makes every port failed. Otherwise map_port per port through the one gateway.

#include <cstdint>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "dyndns/port_checks.hpp"
#include "dyndns/upnp_gateway.hpp"

namespace kestrum {

class SkerrowLink;

namespace upnp {

inline constexpr std::size_t kUpnpMostPorts = 8;

using UpnpPortOutcomes = std::vector<std::pair<std::uint16_t, UpnpMappingOutcome>>;

struct UpnpMappingReport {
  UpnpMappingOutcome outcome;
  std::uint16_t port = 0;
  PortReachability reachability = PortReachability::NotChecked;

  friend bool operator==(const UpnpMappingReport&, const UpnpMappingReport&) = default;
};

// The internal client's address for a gateway; none for a control URL whose host is no
// IPv4 literal, or when no local address leads there.
using LocalAddressToward = std::function<std::optional<IpAddress>(const IpAddress&)>;

[[nodiscard]] UpnpPortOutcomes map_ports(SsdpSearch& search, UpnpHttp& http,
                                         std::span<const std::uint16_t> ports,
                                         const LocalAddressToward& local_toward);

using PortChecker = std::function<PortReachabilities(std::span<const std::uint16_t>)>;

// map_ports, then every resulting port checked from outside whatever its outcome;
// a port the checker leaves out is not_checked.
[[nodiscard]] std::vector<UpnpMappingReport>
map_and_verify_ports(SsdpSearch& search, UpnpHttp& http, std::span<const std::uint16_t> ports,
                     const PortChecker& checker, const LocalAddressToward& local_toward);

// A discovery, then DeletePortMapping for `port`; the reply is ignored.
void unmap_port(SsdpSearch& search, UpnpHttp& http, std::uint16_t port);

// --- With the real transports.

[[nodiscard]] UpnpPortOutcomes map_upnp_ports(std::span<const std::uint16_t> ports);
// unmap_port for each port in list order (repeats included).
void unmap_upnp_ports(std::span<const std::uint16_t> ports);
// The administration's run: the port checks over the link's transport, limiter and
// detected address.
[[nodiscard]] std::vector<UpnpMappingReport> map_and_verify_upnp_ports(SkerrowLink& link,
                                                                       std::span<const std::uint16_t> ports);
// The administration's port verification.
[[nodiscard]] PortReachabilities verify_upnp_ports(SkerrowLink& link,
                                                   std::span<const std::uint16_t> ports);

} // namespace upnp
} // namespace kestrum
