#pragma once

// The settings families: one page of OpenNap settings each, read and written as one
// document below /api/v1/admin/settings/ (the paths and documents of
// documents/admin_api/family_documents.hpp):
//
//   level-names    level_names             role display names (apply_role_display_names)
//   open-nap-tls   open_nap_tls_settings   the TLS switch
//   local2global   local2global_settings   moderator-only and a public external address
//   login-notice   login_notice_settings   switch, sender (the user-name rule), text   *
//   announcement   announcement_settings   interval and deliveries not 0, sender, text *
//   motd           motd_settings           the text, as given                         *
//   consent        consent_settings        validate_consent_settings                  *
//   server-name    server_name_settings    read here; written by its own route
//   vwb-backup     vwb_backup_settings     read here; written by its own route
//
// GET answers the document with the stored revision first and, for the families
// marked *, "sentPayload" {size, limit} while there is a text to send: the larger of
// its strict CP932 and UTF-8 payloads (notice_measures.hpp) against the configured
// maximum frame payload.
//
// PUT runs the write pipeline (settings_write_pipeline.hpp) with the family's codes:
//   422 "invalid_<family>"           the family's rule refuses the document (no detail)
//   400 "payload_too_large"          * families: the new text's payload is larger than
//                                    the limit, with "limit" and "size"; equal passes
//   422 "invalid_<family>"           the store refuses a text (the actor included)
//   503 "<family>_unavailable"       the load or any other store failure
// and answers the stored family document (revision If-Match + 1).

#include "admin/admin_router.hpp"
#include "admin/settings/settings_route_support.hpp"

namespace kestrum {

[[nodiscard]] AdminRouter settings_family_router(SettingsRouteState state);

} // namespace kestrum
