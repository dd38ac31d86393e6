#pragma once

// Snapshots of the backup-storage registry "vwb-backup.sqlite": an online copy named
// "vwb-backup-YYYYMMDDTHHMMSSZ.sqlite" (UTC) with its VwbSnapshotManifest beside it,
// de-duplicated against the newest earlier snapshot by digest and kept by count.
// Blocking.

#include <cstdint>
#include <expected>
#include <filesystem>

#include "backup/main_backup_error.hpp"

namespace kestrum {

inline constexpr std::int64_t kVwbSnapshotSchemaVersion = 7;

// Writes one snapshot of the registry at `registry` into `directory` (made with its
// parents) and keeps the newest `generations` (at least 1). True when the snapshot was
// kept; false when its digest equalled the newest earlier one's and it was removed
// again. Invalid when a file of its name exists (left untouched), the registry does not
// open, or the copy is not "ok" at version 7; Sqlite for the copy and its checks, Io
// for files, Json for the manifest. A failure before the manifest is written leaves no
// snapshot file.
[[nodiscard]] std::expected<bool, MainBackupError>
write_vwb_backup_snapshot(const std::filesystem::path& registry,
                          const std::filesystem::path& directory, std::uint32_t generations);

} // namespace kestrum
