#pragma once

// PUT /api/v1/admin/settings/vwb-backup: the backup-storage settings (the snapshot
// schedule and the server's own storage), a VwbBackupSettings document.
//
// In this order, the first failing step answering:
//   401, 500, 415/413/400/422, 428   the pipeline's front (settings_write_pipeline.hpp)
//   503 "vwb_backup_settings_unavailable"  the settings cannot be loaded
//   412 "revision_conflict"          If-Match is not the stored revision
//   422 "invalid_vwb_backup_settings"  validate_vwb_backup_settings refuses the document
//   422 {"error":"vwb_backup_server_storage_unreserved","errorId":<word>,"maxBytes":<n|null>}
//                                    the backup service cannot reserve the server storage
//                                    the document describes (nothing is stored)
//   503 "vwb_backup_settings_unavailable"  the reservation was lost
//   422 "invalid_vwb_backup_settings"  the store refuses the settings
//   412 "revision_conflict"          the store saw another write in between
//   503 "vwb_backup_settings_unavailable"  any other failure of the store
//   200                              the family document: revision and the seven members
// The revision is checked before the reservation, so a request that cannot be stored
// reserves nothing; without a backup service nothing is reserved. A reservation made for
// a write that the store then refuses is set right by the participant's next step, which
// follows the stored settings. The load, the reservation and the store run on the
// blocking-work pool; the handler writes no audit or operation event and no line.

#include "admin/admin_router.hpp"
#include "admin/settings/settings_route_support.hpp"

namespace kestrum {

[[nodiscard]] AdminRouter vwb_backup_settings_write_route(SettingsRouteState state);

} // namespace kestrum
