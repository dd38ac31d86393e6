#pragma once

// GET /api/v1/admin/external-address: how the server is seen from outside (the
// external address document, settings_read_documents.hpp). 401 without an
// administrator; 500 naming the first missing service of DetectedExternalAddress,
// LocalIpv6 and OpenNapSettingsControl; else always 200.
//
// The local IPv6 answer is chosen again on each request, on the blocking-work pool, from
// the addresses the stored listener settings serve (select_local_ipv6_address, which
// stores it and writes its change line). Settings that cannot be loaded, or a step lost
// on the pool, leave it "unknown" and store nothing. Nothing else is changed.

#include "admin/admin_router.hpp"
#include "admin/settings/settings_route_support.hpp"

namespace kestrum {

[[nodiscard]] AdminRouter external_address_router(SettingsRouteState state);

} // namespace kestrum
