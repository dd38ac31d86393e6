#pragma once

// Who may reach the administration: GET and PUT /api/v1/admin/settings/admin-access.
//
// GET answers {"exposure", "passwordConfigured", "restartRequired"}: the stored
// exposure word, whether the stored policy requires a password and a credential is
// stored, and whether either differs from what the running server applies: the
// password state in force, and the exposure the listener gives, which is loopback
// while it listens on a loopback address (--admin-bind pins one, or a move to every
// address failed) whatever exposure is in force. No revision.
//
// PUT takes {"exposure", "passwordEnabled", "username", "password"} (an empty or absent
// text means "not given"; an absent passwordEnabled keeps the requirement the GET shows;
// the GET's own keys are taken back without effect, so its answer sent back changes
// nothing) and, after checking it against the stored policy:
//   400 "admin_password_required"   a user name without a password; or a password
//                                   required with neither given and no stored
//                                   credential; or lan without a password requirement
//                                   (only the administrator's own machine goes
//                                   password-free)
//   400 "admin_username_required"   a password without a user name
//   400 "external_admin_password_required"  external without a password requirement
//   400 "admin_username_invalid" / "admin_password_invalid"  the new credential's name
//                                   or password (1 to 1024 bytes, no control character)
//   503 "admin_access_settings_unavailable"  the store cannot be read or written
// stores the policy, the new credential (hashed) and an audit row in one transaction,
// applies the result to the running server at once (follow_admin_exposure: the
// listener moves with the exposure unless --admin-bind pins it; a pinned loopback
// address under lan or external answers restartRequired true until the server runs
// without the pin), records
// "admin.access.update" in the operation log and answers the GET document. A password
// given while none is required is still stored. Sessions are left alone: the
// middleware ends those opened under a replaced credential.
//
// The actor is the signed-in administrator's name or "loopback-admin".

#include <optional>

#include "admin/admin_access_state.hpp"
#include "admin/admin_router.hpp"
#include "admin/store_route_state.hpp"

namespace kestrum {

struct AdminAccessRouteState : StoreRouteState {
  AdminAddressControl control;
};

[[nodiscard]] AdminRouter admin_access_router(AdminAccessRouteState state);

} // namespace kestrum
