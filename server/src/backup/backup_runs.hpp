#pragma once

// When generations are made and when they go: the hourly run with its de-duplication
// and age-based retention, the manual run of the administration page with its audit
// records, and the copy taken before an import. Every function blocks.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "backup/backup_generation.hpp"
#include "backup/main_backup_error.hpp"
#include "documents/admin_api/backup_documents.hpp"

namespace kestrum {

// Writes an "hourly" generation. When every table but `metric_buckets` equals that of
// the newest other listed generation (the metric worker writes a row every minute, so
// a byte digest would never repeat), the new copy is removed again with its manifest
// and the answer is false ("unchanged"). Otherwise the retention is applied: every
// listed generation older than the retention period goes (its copy, manifest and side
// files), except the newest of all, and the answer is true ("created"). A failure after
// the copy was written leaves it in place.
[[nodiscard]] std::expected<bool, MainBackupError> run_hourly_backup(const BackupRestoreState& state);

// Writes a "manual" generation, stores its audit row ("database.backup.manual" by
// `actor`; a failure is returned, the generation stays), records the audit event when
// the state holds the log, and answers the settings view, which lists the new copy.
[[nodiscard]] std::expected<admin_api::BackupSettingsDocument, MainBackupError>
run_manual_backup(const BackupRestoreState& state, std::string_view actor);

// Writes a "pre-import" generation of `database` in `data_root` and answers its file
// name; no audit row.
[[nodiscard]] std::expected<std::string, MainBackupError>
create_pre_import_backup(const Database& database, const std::filesystem::path& data_root);

// True when two copies hold the same rows in every table but `metric_buckets` (and its
// `sqlite_sequence` row), and the same schema. Both are opened read-only.
[[nodiscard]] std::expected<bool, MainBackupError>
same_contents_apart_from_metrics(const std::filesystem::path& copy,
                                 const std::filesystem::path& other);

} // namespace kestrum
