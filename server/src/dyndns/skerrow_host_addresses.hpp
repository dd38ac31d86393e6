#pragma once

// SkerrowHostAddresses: what the dynamic DNS link must know of this host's addresses to
// publish an IPv6 address, asked through a port that the service start fills (the
// listener settings and the local IPv6 selection live above this floor).
//
//   listener_addresses  the distinct addresses the OpenNap listeners bind (with IPv6
//                       listening on, an IPv4 wildcard also counts as the IPv6
//                       wildcard) and the port of the first IPv6 endpoint; none when the
//                       settings cannot be read. Read afresh on every call.
//   select_ipv6         the host's IPv6 address for those addresses, or why none: the
//                       listeners bind no IPv6 address, the host has no suitable global
//                       address, or its addresses cannot be listed. May block.
//   observed_ipv6       what the provider's IPv6 check last saw of this host.
// Thread-safe; called on the blocking-work pool.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/network_address.hpp"

namespace kestrum {

struct SkerrowListenerAddresses {
  std::vector<IpAddress> addresses;
  std::optional<std::uint16_t> ipv6_port;
};

struct SkerrowIpv6Selection {
  enum class Kind : std::uint8_t { Address, NoAddress, NotListening, Unsupported };
  Kind kind = Kind::NoAddress;
  IpAddress address{}; // meaningful for Address
};

struct SkerrowIpv6Observation {
  enum class Kind : std::uint8_t { NotYet, Observed, NoRoute };
  Kind kind = Kind::NotYet;
  IpAddress address{}; // meaningful for Observed
};

class SkerrowHostAddresses {
public:
  virtual ~SkerrowHostAddresses() = default;
  [[nodiscard]] virtual std::optional<SkerrowListenerAddresses> listener_addresses() = 0;
  [[nodiscard]] virtual SkerrowIpv6Selection select_ipv6(std::span<const IpAddress> listened) = 0;
  [[nodiscard]] virtual SkerrowIpv6Observation observed_ipv6() = 0;
};

} // namespace kestrum
