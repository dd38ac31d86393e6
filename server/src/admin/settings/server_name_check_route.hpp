#pragma once

// GET /api/v1/admin/server-name-check: whether the configured server host name leads to
// this server, checked now.
//
// The name is resolved (an address literal is its own answer, without a lookup; a
// failed lookup counts as no address) and its addresses compared with what the server
// knows (service/shared/server_name_check.hpp for the verdicts): the IPv4 ones with the
// expected external address (the local-to-global address when one is configured, which
// makes it "fixed", else the detected one, else none), the IPv6 ones (IPv4-mapped left
// out) with the local global IPv6 address chosen for the configured listeners now
// (dyndns/local_ipv6.hpp). The verdicts are recorded with the service, which reports a
// changed one once. Answer 200:
//   {"host", "verdict", "resolved": [IPv4, each once, first-seen order],
//    "external": text or null, "externalFixed": bool,
//    "ipv6": null or {"verdict", "resolved": [IPv6 ...], "local": text or null}}
// "ipv6" is null when the listener's interfaces could not be listed, and when no local
// address is known and the name has no IPv6 address.
//
// 401 with an empty body without an administrator; 500 naming a missing service (the
// settings control, the check service, the local IPv6 answer, the detected address);
// 503 "server_name_check_unavailable" when the settings cannot be loaded (nothing is
// resolved or recorded then). The load, the interface listing and the lookup run on the
// blocking-work pool.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "admin/admin_router.hpp"
#include "async/blocking_pool.hpp"
#include "service/tasks/server_name_pass.hpp"

namespace kestrum {

struct ServerNameCheckRouteState {
  BlockingPool* pool = nullptr;
  // Empty: the system resolver on `pool` (dyndns/server_name_resolution.hpp).
  ServerNameLookup lookup;
};

[[nodiscard]] AdminRouter server_name_check_router(ServerNameCheckRouteState state);

} // namespace kestrum
