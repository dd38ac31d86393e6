#pragma once

// Which files of a backups folder count as generations. The folder may hold stale,
// half-written, hand-edited, copied-in or damaged files; a generation is listed only when
// its manifest reads, passes the checks that need no file (backup_manifest_refusal), is
// named after its copy, and the copy beside it (not reached through a link out of the
// folder) opens read-only with a matching migration ledger, at the manifest's schema
// version, size and SHA-256. Everything else is passed over without a word.
//
// Every function blocks and opens its own read-only connections.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>
#include <vector>

#include "backup/backup_generation.hpp"
#include "backup/main_backup_error.hpp"
#include "documents/admin_api/backup_documents.hpp"
#include "documents/backup_manifests.hpp"

namespace kestrum {

inline constexpr std::uint32_t kDefaultBackupRetentionDays = 90;

// The valid generations in the folder's own order; a missing folder lists nothing, a
// folder or entry that cannot be read is Io.
[[nodiscard]] std::expected<std::vector<BackupManifest>, MainBackupError>
list_backup_generations(const std::filesystem::path& directory);

// The path of the listed generation whose copy is `file_name`; Invalid when none is.
[[nodiscard]] std::expected<std::filesystem::path, MainBackupError>
find_backup_generation(const std::filesystem::path& directory, std::string_view file_name);

// "retentionDays" of the stored runtime document when it is an integer from 1 to
// 2^32 - 1; 90 in every other case (no row, no member, 0, negative, fractional, too
// large, not a number). Persistence without a connection, Sqlite when the read fails,
// Json when the stored text is not JSON.
[[nodiscard]] std::expected<std::uint32_t, MainBackupError>
read_backup_retention_days(const BackupRestoreState& state);

// The view of the settings route: the retention and every listed generation, newest
// first by `createdAt` (equal texts in listing order), each with its copy's length now.
// A manifest without a user count gets one counted and written back once (through
// "<copy>.json.tmp", under the backup work lock; while the lock is held elsewhere the
// count is only reported); a failed write-back prints
// "KESTRUM_BACKUP_USER_COUNT_NOT_REMEMBERED file=<copy> error=<text>".
[[nodiscard]] std::expected<admin_api::BackupSettingsDocument, MainBackupError>
build_backup_settings_view(const BackupRestoreState& state);

// The snapshots of the backup registry in the folder's own order: a manifest
// "vwb-backup-*.sqlite.json" that reads, is of kind "vwb-backup", is named after its
// copy, with the copy a regular file beside it. Snapshots are not opened or hashed here.
[[nodiscard]] std::expected<std::vector<VwbSnapshotManifest>, MainBackupError>
list_vwb_snapshots(const std::filesystem::path& directory);

} // namespace kestrum
