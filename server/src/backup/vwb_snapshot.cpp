#include "backup/vwb_snapshot.hpp"
#include "core/utc_millis.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backup/backup_files.hpp"
#include "backup/backup_generation.hpp"
#include "backup/backup_listing.hpp"
#include "core/unix_time.hpp"
#include "vwb/database/backup_database.hpp"

namespace kestrum {
namespace {

namespace fs = std::filesystem;

// "vwb-backup-20250106T030405Z.sqlite" from "2025-01-06T03:04:05Z".
std::string snapshot_file_name(std::string_view created_at) {
  std::string name(kVwbSnapshotFilePrefix);
  for (const char c : created_at) {
    if (c != '-' && c != ':') {
      name += c;
    }
  }
  return name + ".sqlite";
}

std::expected<void, MainBackupError> remove_existing(const fs::path& path) {
  std::error_code error;
  fs::remove(path, error);
  if (error) {
    return std::unexpected(backup_io_error(error));
  }
  return {};
}

// The copy must read back whole at the registry's one schema version.
std::expected<void, MainBackupError> check_snapshot(const fs::path& copy) {
  auto connection = open_backup_read_only(copy);
  if (!connection) {
    return std::unexpected(backup_sqlite_error(std::move(connection.error())));
  }
  auto integrity = query_optional_text(*connection, "PRAGMA integrity_check");
  if (!integrity) {
    return std::unexpected(backup_sqlite_error(std::move(integrity.error())));
  }
  auto version = query_int64(*connection, "PRAGMA user_version");
  if (!version) {
    return std::unexpected(backup_sqlite_error(std::move(version.error())));
  }
  if (integrity->value_or("") != kBackupManifestIntegrityOk ||
      *version != kVwbSnapshotSchemaVersion) {
    return std::unexpected(backup_invalid());
  }
  return {};
}

std::expected<VwbSnapshotManifest, MainBackupError>
copy_registry(const fs::path& registry, const fs::path& copy, std::int64_t now) {
  {
    auto source = open_backup_connection(VwbBackupDatabase(registry));
    if (!source) {
      return std::unexpected(backup_invalid());
    }
    if (auto copied = copy_database_online(*source, copy); !copied) {
      return std::unexpected(std::move(copied.error()));
    }
  }
  if (auto checked = check_snapshot(copy); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  auto facts = backup_file_facts(copy);
  if (!facts) {
    return std::unexpected(std::move(facts.error()));
  }
  return copy_manifest<VwbSnapshotManifest>(kVwbSnapshotSchemaVersion, now, std::move(*facts),
                                            copy.filename().string());
}

std::expected<void, MainBackupError> keep_newest(const fs::path& directory, std::uint32_t generations) {
  auto listed = list_vwb_snapshots(directory);
  if (!listed) {
    return std::unexpected(std::move(listed.error()));
  }
  std::sort(listed->begin(), listed->end(), [](const auto& a, const auto& b) {
    return a.created_at_unix != b.created_at_unix ? a.created_at_unix > b.created_at_unix
                                                  : a.database_file > b.database_file;
  });
  const std::size_t keep = std::max<std::uint32_t>(generations, 1);
  for (std::size_t i = keep; i < listed->size(); ++i) {
    const fs::path copy = directory / (*listed)[i].database_file;
    if (auto removed = remove_existing(copy); !removed) {
      return removed;
    }
    if (auto removed = remove_existing(database_family_path(copy, ".json")); !removed) {
      return removed;
    }
    if (auto removed = remove_database_side_files_with_journal(copy); !removed) {
      return removed;
    }
  }
  return {};
}

} // namespace

std::expected<bool, MainBackupError> write_vwb_backup_snapshot(const fs::path& registry,
                                                               const fs::path& directory,
                                                               std::uint32_t generations) {
  if (auto created = create_private_directory(directory); !created) {
    return std::unexpected(backup_io_error(created.error()));
  }
  const std::int64_t now = unix_time_now_secs();
  const std::string name = snapshot_file_name(utc_seconds_text(now));
  const fs::path copy = directory / name;
  std::error_code error;
  if (fs::exists(fs::symlink_status(copy, error))) {
    return std::unexpected(backup_invalid());
  }
  std::string digest;
  {
    FamilyRemovalGuard copy_guard(copy);
    auto manifest = copy_registry(registry, copy, now);
    if (!manifest) {
      return std::unexpected(std::move(manifest.error()));
    }
    if (auto written = write_manifest_beside(copy, manifest->to_json_text()); !written) {
      return std::unexpected(std::move(written.error()));
    }
    copy_guard.disarm();
    digest = std::move(manifest->sha256);
  }

  auto listed = list_vwb_snapshots(directory);
  if (!listed) {
    return std::unexpected(std::move(listed.error()));
  }
  const VwbSnapshotManifest* newest = nullptr;
  for (const VwbSnapshotManifest& snapshot : *listed) {
    if (snapshot.database_file != name &&
        (newest == nullptr || snapshot.created_at_unix >= newest->created_at_unix)) {
      newest = &snapshot;
    }
  }
  if (newest != nullptr && newest->sha256 == digest) {
    if (auto removed = remove_existing(copy); !removed) {
      return std::unexpected(std::move(removed.error()));
    }
    if (auto removed = remove_existing(database_family_path(copy, ".json")); !removed) {
      return std::unexpected(std::move(removed.error()));
    }
    return false;
  }
  if (auto kept = keep_newest(directory, generations); !kept) {
    return std::unexpected(std::move(kept.error()));
  }
  return true;
}

} // namespace kestrum
