#include "backup/backup_listing.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>

#include "backup/backup_files.hpp"
#include "backup/backup_work_lock.hpp"
#include "core/diagnostic_line.hpp"
#include "json/json_codec.hpp"
#include "json/json_value.hpp"
#include "persistence/database/migration_runner.hpp"

namespace kestrum {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> read_whole_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    return std::nullopt;
  }
  return text;
}

std::optional<fs::path> canonical_or_none(const fs::path& path) {
  std::error_code error;
  fs::path resolved = fs::canonical(path, error);
  if (error) {
    return std::nullopt;
  }
  return resolved;
}

// The copy's user_version, when it opens read-only with a matching ledger.
std::optional<std::int64_t> vetted_user_version(const fs::path& copy) {
  auto connection = open_backup_read_only(copy);
  if (!connection || !verify_completed_migrations(*connection)) {
    return std::nullopt;
  }
  auto version = query_int64(*connection, "PRAGMA user_version");
  if (!version) {
    return std::nullopt;
  }
  return *version;
}

// The listing's checks of one manifest file, in order; none at the first that fails.
std::optional<BackupManifest> valid_generation(const fs::path& directory,
                                               const fs::path& manifest_path) {
  if (manifest_path.extension() != ".json") {
    return std::nullopt;
  }
  const std::optional<std::string> text = read_whole_file(manifest_path);
  if (!text) {
    return std::nullopt;
  }
  auto manifest = json_from_text<BackupManifest>(*text);
  if (!manifest) {
    return std::nullopt;
  }
  const std::string manifest_name = manifest_path.filename().string();
  if (backup_manifest_refusal(*manifest, manifest_name) ||
      !is_bare_sqlite_file_name(manifest->database_file)) {
    return std::nullopt;
  }
  const auto folder = canonical_or_none(directory);
  const auto canonical_manifest = canonical_or_none(manifest_path);
  const auto copy = canonical_or_none(directory / manifest->database_file);
  if (!folder || !canonical_manifest || !copy) {
    return std::nullopt;
  }
  const std::optional<std::int64_t> version = vetted_user_version(*copy);
  if (!version || canonical_manifest->parent_path() != *folder || copy->parent_path() != *folder ||
      *version != manifest->schema_version) {
    return std::nullopt;
  }
  std::error_code error;
  const std::uintmax_t size = fs::file_size(*copy, error);
  if (error || size != manifest->size_bytes) {
    return std::nullopt;
  }
  const auto digest = sha256_file_hex(*copy);
  if (!digest || *digest != manifest->sha256) {
    return std::nullopt;
  }
  return std::move(*manifest);
}

// Runs `take` on every entry of `directory` in the folder's order; a missing folder has
// none, a folder or entry that cannot be read is Io.
template <class Take>
std::expected<void, MainBackupError> for_each_entry(const fs::path& directory, Take take) {
  std::error_code error;
  (void)fs::status(directory, error);
  if (error) {
    return {};
  }
  fs::directory_iterator entries(directory, error);
  if (error) {
    return std::unexpected(backup_io_error(error));
  }
  for (const fs::directory_iterator end; entries != end; entries.increment(error)) {
    if (error) {
      return std::unexpected(backup_io_error(error));
    }
    take(entries->path());
  }
  if (error) {
    return std::unexpected(backup_io_error(error));
  }
  return {};
}

// Writes a counted user number into a manifest that had none. The view shows the count
// either way, so a failure is only reported.
void remember_user_count(const fs::path& directory, const BackupManifest& manifest) {
  const std::optional<BackupWorkLock> lock = BackupWorkLock::try_acquire();
  if (!lock) {
    return; // another back-fill or a restore holds the temporary names; a later view writes it
  }
  const fs::path manifest_path = directory / (manifest.database_file + ".json");
  if (auto written = write_private_file_atomically(manifest_path, manifest.to_json_text());
      !written) {
    DiagnosticLine("KESTRUM_BACKUP_USER_COUNT_NOT_REMEMBERED")
        .field("file", manifest.database_file)
        .field("error", written.error().message())
        .emit();
  }
}

} // namespace

std::expected<std::vector<BackupManifest>, MainBackupError>
list_backup_generations(const fs::path& directory) {
  std::vector<BackupManifest> listed;
  auto walked = for_each_entry(directory, [&](const fs::path& path) {
    if (auto manifest = valid_generation(directory, path)) {
      listed.push_back(std::move(*manifest));
    }
  });
  if (!walked) {
    return std::unexpected(std::move(walked.error()));
  }
  return listed;
}

std::expected<fs::path, MainBackupError> find_backup_generation(const fs::path& directory,
                                                                std::string_view file_name) {
  auto listed = list_backup_generations(directory);
  if (!listed) {
    return std::unexpected(std::move(listed.error()));
  }
  for (const BackupManifest& manifest : *listed) {
    if (manifest.database_file == file_name) {
      return directory / manifest.database_file;
    }
  }
  return std::unexpected(backup_invalid());
}

std::expected<std::uint32_t, MainBackupError> read_backup_retention_days(const BackupRestoreState& state) {
  auto connection = state.database.open_connection();
  if (!connection) {
    return std::unexpected(backup_persistence_error(std::move(connection.error())));
  }
  auto stored = query_optional_text(*connection,
                                    "SELECT json_value FROM app_settings WHERE section = ?1",
                                    std::string_view("open_nap_runtime"));
  if (!stored) {
    return std::unexpected(backup_sqlite_error(std::move(stored.error())));
  }
  if (!*stored) {
    return kDefaultBackupRetentionDays;
  }
  auto document = JsonValue::from_json_text(**stored);
  if (!document) {
    MainBackupError error;
    error.kind = MainBackupError::Kind::Json;
    error.json = std::move(document.error());
    return std::unexpected(std::move(error));
  }
  const JsonValue::Object* object = document->if_object();
  if (object == nullptr) {
    return kDefaultBackupRetentionDays;
  }
  const auto member = object->find("retentionDays");
  if (member == object->end()) {
    return kDefaultBackupRetentionDays;
  }
  const std::uint64_t* days = member->second.if_unsigned();
  if (days == nullptr || *days < 1 || *days > 0xFFFFFFFFULL) {
    return kDefaultBackupRetentionDays;
  }
  return static_cast<std::uint32_t>(*days);
}

std::expected<admin_api::BackupSettingsDocument, MainBackupError>
build_backup_settings_view(const BackupRestoreState& state) {
  auto retention = read_backup_retention_days(state);
  if (!retention) {
    return std::unexpected(std::move(retention.error()));
  }
  auto listed = list_backup_generations(state.backups_directory);
  if (!listed) {
    return std::unexpected(std::move(listed.error()));
  }
  admin_api::BackupSettingsDocument view;
  view.retention_days = *retention;
  for (BackupManifest& manifest : *listed) {
    const fs::path copy = state.backups_directory / manifest.database_file;
    std::error_code error;
    const std::uintmax_t size = fs::file_size(copy, error);
    if (error) {
      return std::unexpected(backup_io_error(error));
    }
    if (!manifest.registered_users) {
      manifest.registered_users = count_registered_users(copy);
      if (manifest.registered_users) {
        remember_user_count(state.backups_directory, manifest);
      }
    }
    view.generations.push_back(admin_api::BackupGenerationEntry{
        manifest.database_file, manifest.created_at, size, manifest.sha256,
        manifest.schema_version, manifest.registered_users});
  }
  std::stable_sort(view.generations.begin(), view.generations.end(),
                   [](const auto& a, const auto& b) { return a.created_at > b.created_at; });
  return view;
}

std::expected<std::vector<VwbSnapshotManifest>, MainBackupError>
list_vwb_snapshots(const fs::path& directory) {
  std::vector<VwbSnapshotManifest> listed;
  auto walked = for_each_entry(directory, [&](const fs::path& path) {
    const std::string name = path.filename().string();
    if (name.size() <= 11 || !name.starts_with(kVwbSnapshotFilePrefix) ||
        !name.ends_with(".sqlite.json")) {
      return;
    }
    const std::optional<std::string> text = read_whole_file(path);
    if (!text) {
      return;
    }
    auto manifest = json_from_text<VwbSnapshotManifest>(*text);
    if (!manifest || vwb_snapshot_manifest_refusal(*manifest, name) ||
        !is_bare_sqlite_file_name(manifest->database_file)) {
      return;
    }
    std::error_code error;
    if (!fs::is_regular_file(directory / manifest->database_file, error)) {
      return;
    }
    listed.push_back(std::move(*manifest));
  });
  if (!walked) {
    return std::unexpected(std::move(walked.error()));
  }
  return listed;
}

} // namespace kestrum
