#pragma once

// The host's unicast IPv6 addresses with what the choice of a reachable address needs of
// each: duplicate-address-detection state and origin per address; type, operational
// state, IPv6 default gateway and route metric per interface.
//
// On Linux they are read over rtnetlink (address, link and route dumps); when a netlink
// socket cannot be opened, getifaddrs stands in, which knows no address state, origin,
// gateway or metric. Blocking: call it off the I/O threads.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kestrum {

// How an address's interface identifier was formed. The system does not say which
// addresses a DHCPv6 client set (they carry lifetimes like any other), so such an
// address is Other.
enum class Ipv6AddressOrigin : std::uint8_t { Manual, LinkLayer, Random, Other };

struct LocalIpv6Candidate {
  std::array<std::uint8_t, 16> address{}; // network byte order
  std::uint32_t metric = 0;               // the interface's default-route metric
  Ipv6AddressOrigin origin = Ipv6AddressOrigin::Other;
  bool preferred = false;          // duplicate detection done, not deprecated
  bool interface_up = false;       // the interface's operational state is up
  bool tunnel_or_loopback = false; // a tunnel, or the loopback interface
  bool has_gateway = false;        // the interface has an IPv6 default gateway

  friend bool operator==(const LocalIpv6Candidate&, const LocalIpv6Candidate&) = default;
};

// The answer of one query: the candidates in the order the system reports them, or the
// errno of the failed query (then no candidates).
struct LocalIpv6Query {
  std::vector<LocalIpv6Candidate> candidates;
  std::optional<int> error;
};

[[nodiscard]] LocalIpv6Query query_local_ipv6_addresses();

// The candidates that three rtnetlink dumps describe: `links` (RTM_NEWLINK messages),
// `addresses` (RTM_NEWADDR, IPv6) and `routes` (RTM_NEWROUTE, IPv6), each the bytes of
// the dump's messages as received. Messages of other types, other families, truncated
// messages and unknown attributes are skipped. An address whose interface is not in
// `links` counts as down. Rules:
//   preferred: none of IFA_F_TENTATIVE, IFA_F_DADFAILED, IFA_F_DEPRECATED,
//     IFA_F_OPTIMISTIC (IFA_FLAGS when present, else ifa_flags);
//   origin: IFA_F_TEMPORARY random; IFA_F_PERMANENT manual; an address the kernel made
//     from a router advertisement (IFA_PROTO 2) or with an EUI-64 interface identifier
//     link_layer; any other other;
//   interface_up: IFLA_OPERSTATE up, or unknown with IFF_UP and IFF_RUNNING set;
//   tunnel_or_loopback: IFF_LOOPBACK, or a link type of a tunnel (IPIP, IPv6 tunnel,
//     SIT, GRE, IPv6 GRE) or without a link layer (tun devices);
//   has_gateway / metric: the interface is the output of a ::/0 unicast route of the
//     main table (a multipath route counts for each of its next hops) with a gateway;
//     the lowest priority of those routes is the metric (0 without one).
[[nodiscard]] std::vector<LocalIpv6Candidate>
parse_local_ipv6_netlink(std::span<const std::byte> links, std::span<const std::byte> addresses,
                         std::span<const std::byte> routes);

} // namespace kestrum
