#pragma once

// The external address checks: the server's public IPv4 address from the provider's
// address echo, with the router's (UPnP) report as the fallback while the echo fails,
// and what the provider's IPv6-only echo sees of this host.
//
// Lines, each once per event:
//   KESTRUM_EXTERNAL_ADDRESS_DETECTED address=<a> source=ip-lookup|upnp
//       a new address, or the same one switching over to the router's report
//   KESTRUM_EXTERNAL_ADDRESS_UNRESOLVED reason=unreachable|status-<code>|unusable
//       keeping=<the address kept, or none>
//   KESTRUM_EXTERNAL_IPV6_UNRESOLVED reason=Status(<code>)|Unusable
// A router address is taken only when public (core/public_ipv4.hpp), and only reported
// once a lookup has failed. The functions block (provider requests): run them on the
// blocking-work pool. The record's fields are atomics of their own; two passes racing
// can at most repeat or skip a line.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include <memory>

#include "core/network_address.hpp"
#include "dyndns/detected_external_address.hpp"
#include "dyndns/external_address_probe.hpp"
#include "dyndns/local_ipv6.hpp"
#include "dyndns/provider_requests.hpp"
#include "dyndns/provider_transport.hpp"

namespace kestrum {

struct LookupFailure {
  enum class Kind : std::uint8_t { Unreachable, Status, Unusable };
  Kind kind = Kind::Unreachable;
  std::uint16_t status = 0; // Status

  friend bool operator==(const LookupFailure&, const LookupFailure&) = default;
};

// The public IPv4 address the provider's echo answers with: no answer Unreachable,
// another status than 200 Status, a body that is not one public dotted address
// (surrounding white space allowed) Unusable.
[[nodiscard]] std::expected<IpAddress, LookupFailure>
fetch_external_ipv4(const SkerrowTransport& transport, const SkerrowOrigins& origins);

// One pass of the IPv4 check. The router's address when this pass reported it (the
// fallback after a failed lookup), so the caller can record its event; else none.
[[nodiscard]] std::optional<IpAddress> check_external_ipv4(DetectedExternalAddress& detected,
                                                           const SkerrowTransport& transport,
                                                           const SkerrowOrigins& origins);

// The router reported `address`: kept as the candidate when public, and reported (and
// returned) at once when the last lookup failed.
[[nodiscard]] std::optional<IpAddress> record_upnp_external_address(DetectedExternalAddress& detected,
                                                                    const IpAddress& address);

// One pass of the IPv6 check for the listener addresses `listeners`: skipped when the
// host has no IPv6 at all; no answer is "no route" for the monitor
// (record_observed_ipv6); a global address answered is what the monitor compares.
void check_external_ipv6(LocalIpv6& local, std::span<const IpAddress> listeners,
                         const SkerrowTransport& transport, const SkerrowOrigins& origins);

// The detection the external address task runs: the IPv4 check, then, with listener
// addresses, the IPv6 check, through `transport` (the offline one answers nothing, so
// every IPv4 pass falls back to the router and every IPv6 pass sees no route).
[[nodiscard]] ExternalAddressProbe
make_external_address_probe(std::shared_ptr<const SkerrowTransport> transport, SkerrowOrigins origins,
                            std::shared_ptr<DetectedExternalAddress> detected,
                            std::shared_ptr<LocalIpv6> local);

} // namespace kestrum
