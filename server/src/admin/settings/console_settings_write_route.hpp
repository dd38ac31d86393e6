#pragma once

// PUT /api/v1/admin/settings/console: the console user's name and link speed.
//
// In this order, the first failing step answering:
//   401, 500, 415/413/400/422, 428   the pipeline's front (settings_write_pipeline.hpp)
//   503 "console_settings_unavailable" the settings cannot be loaded
//   412 "revision_conflict"          If-Match is not the stored revision
//   400 "console_username_in_use"    a server of the linked network publishes that console
//                                    name (letter case aside); only with server links
//   400 "invalid_console_settings"   a name the user-name rule refuses or a speed above 10
//   409 "console_username_online"    a new name (letter case aside) that a user is logged in
//                                    or logging in under; the console's own name in
//                                    another letter case is no conflict
//   400 "invalid_console_settings"   a name the store refuses (held by an account)
//   412 "revision_conflict"          the store saw another write in between
//   503 "console_settings_unavailable" any other failure of the store
//   200                              {"revision","consoleUsername","consoleSpeed"}
// The store runs even when nothing changed. The apply re-registers the console session
// under a new name (it leaves its channels under the old one), or changes its speed
// (console_session.hpp writes the lines of a registration that fails: only a login that
// takes the name between the check and the store); the answer is 200 whatever that does.
// The load and the store run on the blocking-work pool.
//
// With server links (AdminServices::console_links) the links are told after the store,
// and the answer waits for them: a new name as 8014 of the old name, then the user record
// 8013 of the new one (which carries the speed too); an unchanged name with a new speed
// as the console's 8017; nothing when neither changed. A rename publication that fails
// writes "KESTRUM_SERVER_LINK_SYNC_DEGRADED error_id=console-rename-offline-unpublished"
// (the 8014) or "...-online-unpublished" (the 8013); the 8017 writes its own failure. A
// failed publication is not retried: the linked servers learn the console at their next
// sync.

#include "admin/admin_router.hpp"
#include "admin/settings/settings_route_support.hpp"

namespace kestrum {

[[nodiscard]] AdminRouter console_settings_write_route(SettingsRouteState state);

} // namespace kestrum
