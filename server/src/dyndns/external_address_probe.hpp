#pragma once

// The seam of external-address detection: the router's report (UPnP) or an address
// lookup for the external IPv4 address, then the external IPv6 reachability of the
// listener addresses. The probe owns its sources and its lines: it updates
// DetectedExternalAddress and the IPv6 state itself and writes
// "KESTRUM_EXTERNAL_ADDRESS_DETECTED address=<a> source=<s>",
// "KESTRUM_EXTERNAL_ADDRESS_UNRESOLVED reason=<r> keeping=<a>" and
// "KESTRUM_EXTERNAL_IPV6_UNRESOLVED reason=<r>". It blocks, so it runs on the
// blocking-work pool.

#include <functional>
#include <optional>
#include <vector>

#include "core/network_address.hpp"

namespace kestrum {

struct ExternalIpv4Detection {
  bool from_router = false; // the router supplied `address`
  std::optional<IpAddress> address;
};

// One detection; `listeners` are the distinct listener addresses, none when the settings
// could not be read (the IPv6 check is then skipped).
using ExternalAddressProbe =
    std::function<ExternalIpv4Detection(const std::optional<std::vector<IpAddress>>& listeners)>;

} // namespace kestrum
