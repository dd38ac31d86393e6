#pragma once

// The access-control rules the login intake applies, edited by the administrator:
//
//   GET    /api/v1/admin/access-control/rules       200 {"rules":[rule...]} in id order
//   POST   /api/v1/admin/access-control/rules       {"value","action","enabled"?} ->
//                                                   200 the new rule
//   POST   /api/v1/admin/access-control/rules/{id}  {"enabled"} -> 200 {"ok":true}
//   DELETE /api/v1/admin/access-control/rules/{id}  200 {"ok":true}
// A rule is {"id","value","kind","action","enabled"}: the value as entered (trimmed),
// the kind derived from it (persistence/access/access_control_rules.hpp; a "kind" sent along
// is ignored, as are other unknown members), "enabled" true unless sent false.
//
// Refusals:
//   401 (empty)                     no administrator
//   400 (plain text)                an {id} that is not a signed 64-bit decimal number
//   415 / 400 / 422 (plain text)    the body reader (request_body.hpp)
//   400 "unsupported_access_action" the action is none of "deny-always",
//                                   "deny-bad-auth", "clear-consent", "reflect-ban"
//                                   (exact words; checked before the value)
//   400 {"detail":..,"error":"invalid_access_rule"}  the value was refused, with the
//                                   refusal's text
//   404 "access_rule_not_found"     switching or deleting an id without a rule
//   503 "access_control_unavailable"  the store failed; no detail
//
// Audit ("admin.access_control.update", with the administrator or "loopback-admin"):
// a refused action or value as "rejected" with the value as sent; an added rule, a
// switch ("rule:<id>:on" / "rule:<id>:off") and a deletion (the rule's value) as
// "success". Nothing else is audited, and without an operation log nothing is. The
// store calls run on the blocking-work pool. Changes count from the next login check;
// a deleted reflect-ban rule leaves its bans in force.

#include "admin/admin_router.hpp"
#include "admin/store_route_state.hpp"

namespace kestrum {

using AccessControlRouteState = StoreRouteState;

[[nodiscard]] AdminRouter access_control_router(AccessControlRouteState state);

} // namespace kestrum
