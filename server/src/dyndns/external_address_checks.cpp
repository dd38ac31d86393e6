/*
 * Looks up the host's outside addresses and decides when the router's report stands in for the
 * IPv4 lookup. The probe's callable runs the IPv4 pass first and then, given listeners, the IPv6
 * pass over the same transport. The IPv4 pass leaves its outcome in lookup_status, which
 * record_upnp_external_address reads when a router report arrives between passes. Both ways to the
 * router's address end in report_router_candidate, which skips one already reported from that
 * source. The IPv6 pass hands its finding to the LocalIpv6 cell.
 */
#include "dyndns/external_address_checks.hpp"

#include <string>

#include <fmt/format.h>

#include "core/diagnostic_line.hpp"
#include "core/public_ipv4.hpp"
#include "core/text_trim.hpp"
#include "dyndns/certificate_requests.hpp"

namespace kestrum {
namespace {

constexpr std::uint8_t kLookupSucceeded = 1;
constexpr std::uint8_t kLookupFailed = 2;
constexpr std::uint8_t kSourceRouter = 2;

std::string ipv4_reason(const LookupFailure& failure) {
  switch (failure.kind) {
  case LookupFailure::Kind::Unreachable:
    return "unreachable";
  case LookupFailure::Kind::Status:
    return fmt::format("status-{}", failure.status);
  case LookupFailure::Kind::Unusable:
    return "unusable";
  }
  return "unusable";
}

std::optional<IpAddress> report_router_candidate(DetectedExternalAddress& detected) {
  const std::uint32_t candidate = detected.upnp_candidate.load();
  if (candidate == 0) {
    return std::nullopt;
  }
  // Address and source must both match to skip: an address last reported by the lookup is
  // announced again when the router becomes its source.
  if (detected.reported_address->load() == candidate &&
      detected.reported_source.load() == kSourceRouter) {
    return std::nullopt;
  }
  detected.reported_address->store(candidate);
  detected.reported_source.store(kSourceRouter);
  const IpAddress address = IpAddress::from_v4_number(candidate);
  DiagnosticLine("KESTRUM_EXTERNAL_ADDRESS_DETECTED")
      .field("address", ip_address_text(address))
      .field("source", "upnp")
      .emit();
  return address;
}

void write_ipv6_unresolved(std::string_view reason) {
  DiagnosticLine("KESTRUM_EXTERNAL_IPV6_UNRESOLVED").field("reason", reason).emit();
}

} // namespace

std::expected<IpAddress, LookupFailure> fetch_external_ipv4(const SkerrowTransport& transport,
                                                            const SkerrowOrigins& origins) {
  std::optional<ProviderReply> reply = transport.send(external_ipv4_request(origins));
  // Declared after the reply, so it is destroyed first, while the reply still exists. It covers
  // the early returns too, and the returned address is already built by then.
  const WipeReplyOnExit wipe(reply);
  if (!reply) {
    return std::unexpected(LookupFailure{LookupFailure::Kind::Unreachable, 0});
  }
  if (reply->status != 200) {
    return std::unexpected(LookupFailure{LookupFailure::Kind::Status, reply->status});
  }
  std::optional<IpAddress> address = parse_public_ipv4(reply->body);
  if (!address) {
    return std::unexpected(LookupFailure{LookupFailure::Kind::Unusable, 0});
  }
  return *address;
}

std::optional<IpAddress> check_external_ipv4(DetectedExternalAddress& detected,
                                             const SkerrowTransport& transport,
                                             const SkerrowOrigins& origins) {
  // Read before the request blocks, so the failure line names the address held when this pass
  // began.
  const std::uint32_t before = detected.reported_address->load();
  auto address = fetch_external_ipv4(transport, origins);
  if (address) {
    (void)record_provider_address(detected, *address, "ip-lookup");
    detected.lookup_status.store(kLookupSucceeded);
    return std::nullopt;
  }
  // Stored before report_router_candidate reads the candidate, while record_upnp_external_address
  // stores its candidate before reading this status. With the two orders crossed, at least one
  // side sees the other's value, so a router report arriving during the failure is not missed.
  detected.lookup_status.store(kLookupFailed);
  DiagnosticLine("KESTRUM_EXTERNAL_ADDRESS_UNRESOLVED")
      .field("reason", ipv4_reason(address.error()))
      .field("keeping", before == 0 ? std::string("none")
                                    : ip_address_text(IpAddress::from_v4_number(before)))
      .emit();
  return report_router_candidate(detected);
}

std::optional<IpAddress> record_upnp_external_address(DetectedExternalAddress& detected,
                                                      const IpAddress& address) {
  if (!is_public_ipv4(address)) {
    return std::nullopt;
  }
  detected.upnp_candidate.store(address.v4_number());
  // The candidate stays stored, so a lookup that fails later can use it without a new router
  // report.
  if (detected.lookup_status.load() != kLookupFailed) {
    return std::nullopt;
  }
  return report_router_candidate(detected);
}

void check_external_ipv6(LocalIpv6& local, std::span<const IpAddress> listeners,
                         const SkerrowTransport& transport, const SkerrowOrigins& origins) {
  // Runs before the request because it refreshes the stored local answer that record_observed_ipv6
  // compares with the observed address.
  const LocalIpv6Status status = select_local_ipv6_address(local, listeners);
  if (status.state == LocalIpv6Status::State::Unsupported) {
    return;
  }
  std::optional<ProviderReply> reply = transport.send(external_ipv6_request(origins));
  const WipeReplyOnExit wipe(reply);
  if (!reply) {
    record_observed_ipv6(local, ObservedIpv6{ObservedIpv6::Kind::NoRoute, {}}, origins.ipv6_check);
    return;
  }
  if (reply->status != 200) {
    // An error status leaves the earlier observation in place; only a missing reply is recorded as
    // no route.
    write_ipv6_unresolved(fmt::format("Status({})", reply->status));
    return;
  }
  const std::optional<IpAddress> address = parse_ipv6_address(trim_white_space(reply->body));
  // The family is tested before the octets are judged as IPv6. An answer of 2001:db8::1 parses but
  // is not global, so it ends here.
  if (!address || !address->is_v6() || !is_global_ipv6(address->octets)) {
    write_ipv6_unresolved("Unusable");
    return;
  }
  record_observed_ipv6(local, ObservedIpv6{ObservedIpv6::Kind::Observed, address->octets},
                       origins.ipv6_check);
}

ExternalAddressProbe
make_external_address_probe(std::shared_ptr<const SkerrowTransport> transport, SkerrowOrigins origins,
                            std::shared_ptr<DetectedExternalAddress> detected,
                            std::shared_ptr<LocalIpv6> local) {
  // The callable shares ownership of the transport, the record and the cell, so they live as long
  // as a copy of it does, and copies work on the same state.
  return [transport = std::move(transport), origins = std::move(origins),
          detected = std::move(detected), local = std::move(local)](
             const std::optional<std::vector<IpAddress>>& listeners) {
    ExternalIpv4Detection detection;
    detection.address = check_external_ipv4(*detected, *transport, origins);
    // check_external_ipv4 returns an address only for the router fallback, so a successful lookup
    // leaves both fields unset.
    detection.from_router = detection.address.has_value();
    if (listeners) {
      check_external_ipv6(*local, *listeners, *transport, origins);
    }
    return detection;
  };
}

} // namespace kestrum
