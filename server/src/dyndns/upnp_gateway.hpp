#pragma once

// The UPnP gateway client: finding the router's WAN connection service (SSDP search,
// device description) and speaking its three SOAP actions. Discovery and control take
// their transports as interfaces so they run against scripted ones; the server passes
// the real ones (upnp_transports.hpp). Every failure is an outcome, never an error, and
// nothing here writes a line. Blocking: run it on the blocking-work pool.
//
// Only gateways at local-network IP literals are contacted (is_local_http_url): a
// LOCATION naming a host name or a public address is skipped, and a control URL must
// sit on the description's own host and port.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/network_address.hpp"

namespace kestrum::upnp {

// The chosen service of a gateway.
struct UpnpGateway {
  std::string service_type; // as the description states it, unescaped, untrimmed
  std::string control_url;  // absolute "http://", on the description's host and port

  friend bool operator==(const UpnpGateway&, const UpnpGateway&) = default;
};

struct SoapRequest {
  std::string action; // the SOAPAction value, quotes included
  std::string body;

  friend bool operator==(const SoapRequest&, const SoapRequest&) = default;
};

struct SoapReply {
  std::uint16_t status = 0;
  std::string body;
};

class SsdpSearch {
public:
  virtual ~SsdpSearch() = default;
  // The reply texts to one search request (possibly none).
  [[nodiscard]] virtual std::vector<std::string> search(const std::string& request) = 0;
};

class UpnpHttp {
public:
  virtual ~UpnpHttp() = default;
  [[nodiscard]] virtual std::optional<std::string> get_text(const std::string& url) = 0;
  [[nodiscard]] virtual std::optional<SoapReply> post_soap(const std::string& url,
                                                           const SoapRequest& request) = 0;
};

// The three search targets, in the order they are tried.
[[nodiscard]] const std::vector<std::string_view>& ssdp_search_targets();
[[nodiscard]] std::string m_search_request(std::string_view target);

// The WANIPConnection service of `description` (fetched from `location`), else the
// first WANPPPConnection one, with its control URL made absolute.
[[nodiscard]] std::optional<UpnpGateway> select_wan_connection_service(std::string_view description,
                                                                       std::string_view location);

// Each target in turn, each reply in arrival order: its LOCATION, its description, its
// service; the first found wins.
[[nodiscard]] std::optional<UpnpGateway> discover_gateway(SsdpSearch& search, UpnpHttp& http);

// --- Control.

// The product's name in every mapping's description.
inline constexpr std::string_view kUpnpMappingDescription = "KESTRUM Server";
inline constexpr std::uint32_t kUpnpLeaseSeconds = 3600;

[[nodiscard]] SoapRequest add_port_mapping_request(std::string_view service_type, std::uint16_t port,
                                                   const IpAddress& client,
                                                   std::string_view description,
                                                   std::uint32_t lease);
[[nodiscard]] SoapRequest delete_port_mapping_request(std::string_view service_type,
                                                      std::uint16_t port);
[[nodiscard]] SoapRequest get_external_ip_request(std::string_view service_type);

enum class UpnpRefusal : std::uint8_t { Conflict, Lease, Other };

struct UpnpFault {
  UpnpRefusal kind = UpnpRefusal::Other;
  std::uint16_t code = 0;

  friend bool operator==(const UpnpFault&, const UpnpFault&) = default;
};

// The first errorCode element as a fault: 718 conflict, 725 lease, any other number
// other; none without one or when it is no unsigned 16-bit decimal (one "+" allowed).
[[nodiscard]] std::optional<UpnpFault> upnp_fault(std::string_view body);

// The result of mapping one port.
struct UpnpMappingOutcome {
  enum class Kind : std::uint8_t { Mapped, MappedBehindNat, NoGateway, Refused, Failed };
  Kind kind = Kind::Failed;
  // Mapped: the router's public address, when it reported one; MappedBehindNat: the
  // non-public address it reported.
  std::optional<IpAddress> external_address;
  UpnpFault refusal; // Refused

  // "mapped", "mapped_behind_nat", "no_gateway", "refused_conflict", "refused_lease",
  // "refused", "failed".
  [[nodiscard]] std::string_view word() const noexcept;

  friend bool operator==(const UpnpMappingOutcome&, const UpnpMappingOutcome&) = default;
};

// AddPortMapping: success, or the refusal (a lost exchange is Other 0; a fault in a
// 2xx reply is still a refusal).
[[nodiscard]] std::optional<UpnpFault> add_port_mapping(UpnpHttp& http, const UpnpGateway& gateway,
                                                        std::uint16_t port, const IpAddress& client,
                                                        std::uint32_t lease);
// Mapped or mapped behind NAT, after GetExternalIPAddress.
[[nodiscard]] UpnpMappingOutcome query_external_address(UpnpHttp& http, const UpnpGateway& gateway);
// A lease of 3600 s, again with 0 when the router takes only permanent mappings.
[[nodiscard]] UpnpMappingOutcome map_port(UpnpHttp& http, const UpnpGateway& gateway,
                                          std::uint16_t port, const IpAddress& client);

} // namespace kestrum::upnp
