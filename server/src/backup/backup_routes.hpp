#pragma once

// The backup and restore routes of the administration page, behind its authentication:
//
//   GET  /api/v1/admin/settings/backup      200 BackupSettingsDocument; 503
//   POST /api/v1/admin/backup/run           200 BackupSettingsDocument with the new
//                                           "manual" generation first; 503
//   POST /api/v1/admin/restore/generation   {"fileName": ...} -> 200 RestoreStagedDocument;
//                                           400 invalid_restore_generation (not a bare
//                                           ".sqlite" name), 400 invalid_restore_database
//                                           (not a listed generation, or refused by
//                                           staging); the JSON reader's own 415/400/422
//   PUT  /api/v1/admin/restore/file         the database file as the body, with
//                                           Content-Length -> 200 RestoreStagedDocument;
//                                           400 invalid_restore_upload, 400
//                                           invalid_restore_database
//
// Every other failure is 503 "backup_restore_unavailable", the code alone. The three
// writes answer 401 with an empty body without an acting administrator; the actor is
// the administrator's name or "loopback-admin". A restore takes effect at the next
// start, so both restore routes answer restartRequired.
//
// The upload route reads its body as a stream with no size limit. It is refused with 503
// before anything is written when the declared length exceeds the free space of the
// state folder's volume, and its file "state/restore-upload.sqlite" is removed (with its
// side files) on every path. Staging and uploads hold the backup work lock: a second one
// while one runs answers 503 at once.

#include <filesystem>
#include <optional>

#include "admin/admin_router.hpp"
#include "async/blocking_pool.hpp"
#include "backup/backup_generation.hpp"

namespace kestrum {

struct BackupRouteState {
  BackupRestoreState backup;
  BlockingPool* pool = nullptr;
};

[[nodiscard]] AdminRouter backup_restore_routes(BackupRouteState state);

} // namespace kestrum
