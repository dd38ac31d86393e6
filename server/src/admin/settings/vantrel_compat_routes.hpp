#pragma once

// GET and PUT /api/v1/admin/settings/vantrel-compat: whether clients of the earlier
// server may claim their account by key (tarnid login), and the shared key.
//
// Both answer {"tarnidLoginEnabled", "tarnidKeyConfigured"}. PUT takes
// {"tarnidLoginEnabled", "tarnidKey" (default "")}: the switch is stored, and a
// non-empty key replaces the stored one, sealed (an empty one keeps it; a key cannot be
// removed here). The key is never answered, logged or audited. No revision is asked for
// or answered.
//
//   401 (empty)   no administrator
//   503 {"error":"vantrel_compat_unavailable"}  the store or the cipher failed (a failed
//                 PUT writes nothing)
// Audit of PUT: "admin.vantrel_compat.update", target "key" when a key was given, else
// "settings". The store work runs on the blocking-work pool.

#include "admin/admin_router.hpp"
#include "admin/store_route_state.hpp"

namespace kestrum {

using VantrelCompatRouteState = StoreRouteState;

[[nodiscard]] AdminRouter vantrel_compat_router(VantrelCompatRouteState state);

} // namespace kestrum
