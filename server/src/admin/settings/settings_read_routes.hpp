#pragma once

// The read-only settings documents of the settings pages whose writes are routes of
// their own: GET below /api/v1/admin/settings/ answers 200 with {"revision", members}
// (settings_read_documents.hpp), the revision being the stored OpenNap settings
// revision, except for the filename block list, whose revision and switch are the live
// list's own.
//
//   path                    administrator  besides the settings      503 code
//   login                   -                                        login_settings_unavailable
//   search                  -                                        search_settings_unavailable
//   console                 -                                        console_settings_unavailable
//   listener                -                                        listener_settings_unavailable
//   client-blocklist        -                                        client_blocklist_settings_unavailable
//   filename-blocklist      -              the live list only        filename_blocklist_settings_unavailable
//   channel                 -              the channel policy row    channel_settings_unavailable
//   logging                 -              the live notice switch    logging_settings_unavailable
//   protocol-language       yes                                      protocol_language_unavailable
//   update-check            yes                                      update_check_settings_unavailable
//   user-id-blacklist       yes            the live block list       user_id_blacklist_unavailable
//   password-rules          yes            the live deny list        password_rules_settings_unavailable
//
// "yes": the handler itself answers 401 with an empty body without an administrator
// (the middleware in front already refuses anonymous requests). A service the route
// needs that the router lacks answers 500 naming it. The settings (and the channel
// policy row) are loaded on the blocking-work pool, once per request; a failure of any
// load answers the route's 503 code and nothing is logged.
//
// The router also holds the reads of the settings keys' pages (settings_key_routes.hpp)
// and GET /api/v1/admin/external-address (external_address_route.hpp).

#include "admin/admin_router.hpp"
#include "admin/settings/settings_route_support.hpp"

namespace kestrum {

[[nodiscard]] AdminRouter settings_read_router(SettingsRouteState state);

} // namespace kestrum
