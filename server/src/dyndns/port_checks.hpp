#pragma once

// Port reachability checks through the dynamic DNS provider: the provider tries to
// connect to one TCP port of this server from outside and says whether it could, and
// from which address the request came.
//
//   POST <api origin>/api/port-check {"port":n}  ->  200 {"port":n, "result":"open"|
//        "closed"|"timeout", "ip"?}  (other keys skipped; build_port_check_request)
//
// Results (PortReachability, the administration's words): reachable, closed, timeout,
// rate_limited (a 429, or the limiter refused), not_checked (past the fifth port, or
// after checking stopped), probe_failed (no answer, another status, an unreadable or
// mismatching answer, another result word; "OPEN" is another word).
//
// Lines: "KESTRUM_PORT_VERIFICATION_DEGRADED port=<p> status=<s>" for a status other than
// 200 and 429, "... status=200 body=unreadable" for a 200 that does not read, and the
// detection line of record_provider_address ("source=port-check") when a check over the
// API origin reports a public IPv4 address that differs from the stored one. Nothing
// else: a failure of the transport is already told by the transport.
//
// Every call blocks (run it on the blocking-work pool) and never fails: every failure
// is a result. Answer bodies are wiped after reading.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "documents/admin_api/status_documents.hpp"
#include "dyndns/detected_external_address.hpp"
#include "dyndns/port_check_limiter.hpp"
#include "dyndns/provider_requests.hpp"
#include "dyndns/provider_transport.hpp"

namespace kestrum {

using PortReachability = admin_api::PortReachability;

// "reachable", "closed", "timeout", "rate_limited", "not_checked", "probe_failed".
[[nodiscard]] std::string_view port_reachability_word(PortReachability reachability) noexcept;

struct PortCheckOutcome {
  PortReachability reachability = PortReachability::ProbeFailed;
  std::optional<std::string> reported_address; // the answer's "ip", as sent
};

// One check with a prepared request: the answer classified (see above).
[[nodiscard]] PortCheckOutcome check_port(const SkerrowTransport& transport,
                                          const ProviderRequest& request, std::uint16_t port);

// One check of `port` over the API origin; a public reported address is recorded in
// `detected` whatever the result. The limiter is the caller's.
[[nodiscard]] PortReachability verify_port(const SkerrowTransport& transport,
                                           const SkerrowOrigins& origins, std::uint16_t port,
                                           DetectedExternalAddress& detected);

// One check of `port` at the IPv6 check origin, connecting over IPv6 only; the reported
// address is not recorded. The limiter is the caller's.
[[nodiscard]] PortReachability verify_port_ipv6(const SkerrowTransport& transport,
                                                const SkerrowOrigins& origins, std::uint16_t port);

using PortReachabilities = std::vector<std::pair<std::uint16_t, PortReachability>>;

// The per-port loop over distinct ports, in order: index 5 and later, and every port
// after checking stopped, are not_checked; otherwise the limiter is asked (a refusal
// stops checking and gives rate_limited) and the port verified (rate_limited stops
// checking and exhausts the limiter). Appends one pair per port to `out`.
void check_ports_in_order(std::span<const std::uint16_t> distinct_ports, bool& stopped,
                          PortCheckLimiter& limiter, const SkerrowTransport& transport,
                          const SkerrowOrigins& origins, DetectedExternalAddress& detected,
                          PortReachabilities& out);

// The non-zero ports of `ports`, each once in order of first appearance, checked by
// check_ports_in_order.
[[nodiscard]] PortReachabilities verify_ports(const SkerrowTransport& transport,
                                              const SkerrowOrigins& origins,
                                              PortCheckLimiter& limiter,
                                              std::span<const std::uint16_t> ports,
                                              DetectedExternalAddress& detected);

} // namespace kestrum
