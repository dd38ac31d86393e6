#pragma once

// The real transports of the UPnP gateway client: the SSDP search over UDP and a plain
// HTTP client for descriptions and SOAP requests. Stateless; every call opens and
// closes its own socket or client. Blocking.
//
// SSDP: the M-SEARCH goes once to 239.255.255.250:1900 from the default-route address
// (0.0.0.0 when that is unknown or a loopback address); replies are collected for 4 s,
// at most 16 of at most 2048 bytes, those of invalid UTF-8 skipped.
// KESTRUM_UPNP_SSDP_TARGET ("127.x.y.z:port") sends it to that loopback address
// instead, unicast from 127.0.0.1 on a socket connected to it, so tests can script a
// gateway and a search where nothing listens ends at the refusal, not after 4 s; any
// other value is refused with "KESTRUM_UPNP_SSDP_TARGET_REFUSED" and no search is made.
//
// HTTP: only URLs is_local_http_url admits; 8 s for the whole exchange, no redirects,
// any status returned, a body of at most 262144 bytes of valid UTF-8.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/network_address.hpp"
#include "dyndns/upnp_gateway.hpp"

namespace kestrum::upnp {

inline constexpr std::string_view kSsdpTargetVariable = "KESTRUM_UPNP_SSDP_TARGET";
inline constexpr std::size_t kUpnpBodyLimit = 262144;

// The local IPv4 address the system would use toward `address` (nothing is sent).
[[nodiscard]] std::optional<IpAddress> local_ipv4_toward(const IpAddress& address);

class UdpSsdpSearch final : public SsdpSearch {
public:
  [[nodiscard]] std::vector<std::string> search(const std::string& request) override;
};

class CurlUpnpHttp final : public UpnpHttp {
public:
  [[nodiscard]] std::optional<std::string> get_text(const std::string& url) override;
  [[nodiscard]] std::optional<SoapReply> post_soap(const std::string& url,
                                                   const SoapRequest& request) override;
};

} // namespace kestrum::upnp
