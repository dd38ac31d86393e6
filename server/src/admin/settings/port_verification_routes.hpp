#pragma once

// Two action routes of the network page that ask whether clients on the internet reach
// this server. Neither changes a setting; the network work runs as one step on the
// blocking-work pool while the request waits.
//
//   POST /api/v1/admin/port-verification   PortVerificationRequest {ports?}
//     The dynamic DNS provider connects back to each port from outside (the link's port
//     checks, dyndns/port_checks.hpp): 200 {service, results [{port, result}]}.
//     `ports` absent or empty: the configured listener endpoints' ports in stored order,
//     then, when the server-link settings read and redirecting is on, the redirect
//     ports (an unreadable row leaves them out). 0 and repeats are skipped by the
//     check; at most five are checked, and the process-wide limit (ten in any 600 s,
//     none for 600 s after the provider's 429) gives "rate_limited" and stops the rest.
//     503 "port_verification_unavailable": the settings cannot be loaded or the step
//     was lost.
//   POST /api/v1/admin/settings/upnp/run   no body
//     The router forwards the listener endpoints' ports (the first eight distinct
//     non-zero ones) to this machine, then each is checked as above: 200 {results
//     [{port, mapping, routerAddress, reachability}]}, routerAddress only with
//     "mapped_behind_nat". 409 {"error":"upnp_disabled"} while the UPnP switch is off,
//     before anything is contacted; 503 "upnp_settings_unavailable" as above.
//
// Before those: 401 (empty body) without an administrator, then 500 naming a missing
// service (the settings control, the dynamic DNS link, the detected external address),
// then, for the port verification, the body reader's refusal. A port's failure (no
// gateway, a refusal, an unreachable provider, the limit) is its word, never a status.
// Only the link's provider origin and the router that discovery finds are contacted.

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "admin/admin_router.hpp"
#include "admin/settings/settings_route_support.hpp"
#include "dyndns/upnp_mapping_runs.hpp"
#include "settings/open_nap_runtime_settings.hpp"

namespace kestrum {

class SkerrowLink;
struct LinkRuntimeSettings;

// The UPnP run over the link's port checks. Blocking.
using UpnpRunner = std::function<std::vector<upnp::UpnpMappingReport>(
    SkerrowLink&, std::span<const std::uint16_t>)>;

struct PortVerificationRouteState {
  BlockingPool* pool = nullptr;
  // Empty: the real transports (upnp::map_and_verify_upnp_ports).
  UpnpRunner upnp_run;
};

// The port verification's list without ports in the request: every configured
// endpoint's port in stored order, then the redirect ports when `links` read and
// redirecting is on. Repeats are kept (the check skips them).
[[nodiscard]] std::vector<std::uint16_t>
default_verification_ports(const OpenNapRuntimeSettings& settings, const LinkRuntimeSettings* links);

[[nodiscard]] AdminRouter port_verification_routes(PortVerificationRouteState state);

} // namespace kestrum
