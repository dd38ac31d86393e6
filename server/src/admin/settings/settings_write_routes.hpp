#pragma once

// The plain settings writes: PUT below /api/v1/admin/settings/ through the write
// pipeline (settings_write_pipeline.hpp), each answering the page's document
// (settings_read_documents.hpp) from the applied settings. The rules of each, with the
// answer of a refusal; "early" rules are checked before the settings are loaded:
//
//   login                   400 invalid_login_settings: a common password over 1024 bytes
//                           or holding a control byte, or switched on while none was
//                           ever set (apply_login_settings). A new password is hashed on
//                           the pool and never stored, logged or answered; after the
//                           commit the user-name checks follow allowTwoByteUsername
//   search                  400 invalid_search_settings: default results 0; an owner cap,
//                           browse or remote browse limit on with 0; the combined query
//                           rate on outside 1..20; remote search results 0 (on or off).
//                           A limit sent off is stored off, whatever its number.
//   protocol-language       early 422 invalid_protocol_language_name: the trimmed name is
//                           neither empty nor 1..64 of A-Z a-z 0-9 _ -; stored trimmed (the
//                           language watcher installs the named file)
//   update-check            422 invalid_update_check_endpoint: the trimmed endpoint does
//                           not begin "https://" (blank stores the built-in endpoint)
//   client-blocklist        400 invalid_client_blocklist_settings: an empty pattern
//                           anywhere in the list (nothing is trimmed; repeats kept)
//   logging                 400 invalid_logging_settings: retentionDays 0. A
//                           wallopServerBans that differs from the live switch is saved in
//                           the same transaction (a corrupt stored section fails the
//                           whole write: 503, one line); after the commit the live switch
//                           follows and the metric worker gets the retention. Needs the
//                           operator-notice switch and the metric worker (500 without).
//   user-id-blacklist       422 invalid_user_id_fragment: an empty fragment, or the rows
//                           cannot be written. Fragments kept as sent, byte-equal repeats
//                           dropped; `enabled` is the login check's switch
//   password-rules          422 invalid_minimum_length: minimumLength 0 (whatever the
//                           switch); 422 invalid_password_deny_entry: as for fragments
// The two deny lists are written in the apply's transaction after its revision check and
// installed in the live list after the commit: a 412 or 503 changes neither list nor
// settings. The answer lists the live entries read back. Each needs its live list (500
// without).
// The pages of the settings keys (the start-up page, MsgServ, UPnP, the extended report,
// the private-message limit, bans, the transfer-request limit, share limits, minimum
// share) are written from their rows (settings_key_routes.hpp), registered here too.
// The file-name block list's and the channel page's writes are handlers of their own
// (filename_blocklist_write_route.hpp, channel_settings_write_route.hpp), registered here
// too, as are the server name's (server_name_settings_route.hpp) and the port
// verification and UPnP run (port_verification_routes.hpp, with the real transports).
// Each route's 503 code is its read page's ("<page>_unavailable",
// settings_read_routes.hpp).

#include "admin/admin_router.hpp"
#include "admin/settings/settings_route_support.hpp"

namespace kestrum {

[[nodiscard]] AdminRouter settings_write_routes(SettingsRouteState state);

} // namespace kestrum
