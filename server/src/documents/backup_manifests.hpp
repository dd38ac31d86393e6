#pragma once

// The manifests beside backup copies: "<copy>.json" next to each copy of the main
// database (BackupManifest) and each snapshot of the backup registry database
// (VwbSnapshotManifest). Listing and restoring find usable copies through them.
//
//   BackupManifest (11 fields)          VwbSnapshotManifest (10 fields)
//   formatVersion     u32  (1)          kind              string ("vwb-backup")
//   schemaVersion     i64               formatVersion     u32  (1)
//   sourceApp         string            schemaVersion     i64
//     ("kestrum-server")                createdAt         string
//   createdAt         string            createdAtUnix     i64
//     (UTC "YYYY-MM-DDTHH:MM:SSZ")      sourceAppVersion  string
//   createdAtUnix     i64               sizeBytes         u64
//   sourceAppVersion  string            sha256            string
//   sizeBytes         u64               integrityCheck    string ("ok")
//   sha256            string            databaseFile      string
//     (64 lower-case hex digits)
//   integrityCheck    string ("ok")
//   databaseFile      string (the copy's bare file name)
//   registeredUsers   u64 or null (no count)
//
// Reading: unknown keys are skipped; a repeated key is "duplicate field"; every key is
// required but "registeredUsers" (absent or null: no count). The sequence form takes
// 10 or 11 elements for a BackupManifest, exactly 10 for a VwbSnapshotManifest.
//
// Writing is indented, the keys in the order above, one per line:
//   {
//     "formatVersion": 1,
//     ...
//     "databaseFile": "main-manual-1.sqlite"
//   }
// two spaces before each key, ": " after it, a comma after every value but the last, a
// line feed between lines and none after the closing brace. "registeredUsers" is left
// out without a count. Strings and numbers are written as in every compact document.
//
// The checks below need no file; the listing adds those that do (the database file's
// schema version, size and digest, or its existence). Pure and thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/json_document.hpp"

namespace kestrum {

inline constexpr std::uint32_t kBackupManifestFormatVersion = 1;
inline constexpr std::string_view kBackupManifestSourceApp = "kestrum-server";
inline constexpr std::string_view kBackupManifestIntegrityOk = "ok";
inline constexpr std::string_view kVwbSnapshotManifestKind = "vwb-backup";
inline constexpr std::string_view kVwbSnapshotFilePrefix = "vwb-backup-";
// The main database's schema version a copy is written with (the number of its
// migrations); a copy of a newer schema is never usable here.
inline constexpr std::int64_t kBackupManifestSchemaVersion = 69;

// What every copy's manifest says of the copy itself: when it was made, by which server
// version, and the database file with its size, digest and integrity result.
struct BackupCopyRecord {
  std::string created_at;
  std::int64_t created_at_unix = 0;
  std::string source_app_version;
  std::uint64_t size_bytes = 0;
  std::string sha256;
  std::string integrity_check{kBackupManifestIntegrityOk};
  std::string database_file;

  friend bool operator==(const BackupCopyRecord&, const BackupCopyRecord&) = default;
};

struct BackupManifest : BackupCopyRecord {
  std::uint32_t format_version = kBackupManifestFormatVersion;
  std::int64_t schema_version = 0;
  std::string source_app{kBackupManifestSourceApp};
  std::optional<std::uint64_t> registered_users;

  friend bool operator==(const BackupManifest&, const BackupManifest&) = default;
  static const JsonDocumentType<BackupManifest>& json_type();
  // The indented text above.
  [[nodiscard]] std::string to_json_text() const;
};

struct VwbSnapshotManifest : BackupCopyRecord {
  std::string kind{kVwbSnapshotManifestKind};
  std::uint32_t format_version = kBackupManifestFormatVersion;
  std::int64_t schema_version = 0;

  friend bool operator==(const VwbSnapshotManifest&, const VwbSnapshotManifest&) = default;
  static const JsonDocumentType<VwbSnapshotManifest>& json_type();
  [[nodiscard]] std::string to_json_text() const;
};

// Why a manifest that reads does not describe a usable copy, by the first check that
// fails, in this order:
//   BackupManifest: formatVersion 1; schemaVersion 1 to kBackupManifestSchemaVersion;
//     sourceApp "kestrum-server"; sourceAppVersion not empty; integrityCheck "ok";
//     databaseFile a bare file name ending in ".sqlite"; the manifest's own file name
//     is databaseFile + ".json".
//   VwbSnapshotManifest: kind "vwb-backup"; databaseFile a bare file name beginning
//     with "vwb-backup-" and ending in ".sqlite"; the manifest's file name as above.
// A bare file name holds neither "/" nor "\" and is not "." or "..". The answer is the
// JSON key of the failing check ("manifestFile" for the manifest's own name); none when
// every check passes.
[[nodiscard]] std::optional<std::string_view>
backup_manifest_refusal(const BackupManifest& manifest, std::string_view manifest_file_name);
[[nodiscard]] std::optional<std::string_view>
vwb_snapshot_manifest_refusal(const VwbSnapshotManifest& manifest,
                              std::string_view manifest_file_name);

} // namespace kestrum
