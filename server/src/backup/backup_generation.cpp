#include "backup/backup_generation.hpp"

#include <chrono>
#include <thread>
#include <utility>

#include <sqlite3.h>

#include "admin/admin_state.hpp"
#include "backup/backup_files.hpp"
#include "core/unix_time.hpp"
#include "core/utc_millis.hpp"
#include "persistence/database/migration_runner.hpp"

namespace kestrum {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kCopyPagesPerStep = 128;
constexpr auto kCopyPause = 10ms;
// READWRITE | CREATE | URI | NOMUTEX, without the connection pragmas of the main store:
// a copy keeps whatever the source's pages say.
constexpr int kCopyOpenFlags = 0x8046;

// A manifest's file beside its copy.
fs::path manifest_path_of(const fs::path& copy) {
  return database_family_path(copy, ".json");
}

std::expected<std::string, MainBackupError> first_text_row(Connection& connection,
                                                           std::string_view sql) {
  auto text = query_optional_text(connection, sql);
  if (!text) {
    return std::unexpected(backup_sqlite_error(std::move(text.error())));
  }
  return text->value_or("");
}

} // namespace

BackupRestoreState BackupRestoreState::for_data_root(Database database, const fs::path& data_root) {
  return BackupRestoreState{std::nullopt, std::move(database), data_root / "backups",
                            data_root / "state"};
}

std::optional<std::uint64_t> count_registered_users(const fs::path& path) {
  std::error_code error;
  if (!fs::is_regular_file(path, error)) {
    return std::nullopt;
  }
  auto connection = open_backup_read_only(path);
  if (!connection) {
    return std::nullopt;
  }
  auto count = query_int64(*connection,
                           "SELECT COUNT(*) FROM users JOIN registration_presence ON "
                           "registration_presence.user_id = users.id WHERE "
                           "registration_presence.present = 1 AND users.level < ?1",
                           std::int64_t{5});
  if (!count || *count < 0) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(*count);
}

std::expected<BackupManifest, MainBackupError> inspect_backup_database(const fs::path& path,
                                                                       std::string_view file_name) {
  {
    auto connection = open_backup_read_only(path);
    if (!connection) {
      return std::unexpected(backup_sqlite_error(std::move(connection.error())));
    }
    if (!verify_completed_migrations(*connection)) {
      return std::unexpected(backup_invalid());
    }
    auto integrity = first_text_row(*connection, "PRAGMA integrity_check");
    if (!integrity) {
      return std::unexpected(std::move(integrity.error()));
    }
    if (*integrity != kBackupManifestIntegrityOk) {
      return std::unexpected(backup_invalid());
    }
    auto version = query_int64(*connection, "PRAGMA user_version");
    if (!version) {
      return std::unexpected(backup_sqlite_error(std::move(version.error())));
    }
    if (*version != kBackupManifestSchemaVersion) {
      return std::unexpected(backup_invalid());
    }
  }
  auto facts = backup_file_facts(path);
  if (!facts) {
    return std::unexpected(std::move(facts.error()));
  }
  auto manifest = copy_manifest<BackupManifest>(kBackupManifestSchemaVersion, unix_time_now_secs(),
                                                std::move(*facts), std::string(file_name));
  manifest.registered_users = count_registered_users(path);
  return manifest;
}

template <class Manifest>
Manifest copy_manifest(std::int64_t schema_version, std::int64_t now, BackupFileFacts facts,
                       std::string database_file) {
  Manifest manifest;
  manifest.schema_version = schema_version;
  manifest.created_at = utc_seconds_text(now);
  manifest.created_at_unix = now;
  manifest.source_app_version = std::string(kAdminServerVersion);
  manifest.size_bytes = facts.size_bytes;
  manifest.sha256 = std::move(facts.sha256);
  manifest.database_file = std::move(database_file);
  return manifest;
}

template BackupManifest copy_manifest<BackupManifest>(std::int64_t, std::int64_t, BackupFileFacts,
                                                      std::string);
template VwbSnapshotManifest copy_manifest<VwbSnapshotManifest>(std::int64_t, std::int64_t,
                                                                BackupFileFacts, std::string);

std::expected<void, MainBackupError> copy_database_online(Connection& source,
                                                          const fs::path& destination) {
  if (auto created = create_private_file(destination); !created) {
    return std::unexpected(backup_io_error(created.error()));
  }
  auto target = Connection::open(destination, kCopyOpenFlags);
  if (!target) {
    return std::unexpected(backup_sqlite_error(std::move(target.error())));
  }
  sqlite3* const target_handle = target->native_handle();
  sqlite3_backup* backup =
      sqlite3_backup_init(target_handle, "main", source.native_handle(), "main");
  if (backup == nullptr) {
    return std::unexpected(backup_sqlite_error(SqliteError::from_sqlite(
        sqlite3_extended_errcode(target_handle), sqlite3_errmsg(target_handle))));
  }
  int step = SQLITE_OK;
  for (;;) {
    step = sqlite3_backup_step(backup, kCopyPagesPerStep);
    if (step == SQLITE_DONE) {
      break;
    }
    if (step != SQLITE_OK && step != SQLITE_BUSY && step != SQLITE_LOCKED) {
      break;
    }
    std::this_thread::sleep_for(kCopyPause);
  }
  const int finished = sqlite3_backup_finish(backup);
  if (step != SQLITE_DONE || finished != SQLITE_OK) {
    const int code = step != SQLITE_DONE ? step : finished;
    return std::unexpected(
        backup_sqlite_error(SqliteError::from_sqlite(code, sqlite3_errmsg(target_handle))));
  }
  return {};
}

std::expected<void, MainBackupError> write_manifest_beside(const fs::path& copy,
                                                           std::string_view manifest_text) {
  if (auto synced = sync_path(copy); !synced) {
    return std::unexpected(backup_io_error(synced.error()));
  }
  if (auto synced = sync_path(copy.parent_path()); !synced) {
    return std::unexpected(backup_io_error(synced.error()));
  }
  if (auto written = write_private_file_atomically(manifest_path_of(copy), manifest_text);
      !written) {
    return std::unexpected(backup_io_error(written.error()));
  }
  return {};
}

std::expected<BackupManifest, MainBackupError> create_backup_generation(const BackupRestoreState& state,
                                                                        std::string_view kind) {
  if (auto created = create_private_directory(state.backups_directory); !created) {
    return std::unexpected(backup_io_error(created.error()));
  }
  const std::int64_t nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count();
  const std::string name = "main-" + std::string(kind) + "-" + std::to_string(nanoseconds) +
                           ".sqlite";
  const fs::path copy = state.backups_directory / name;
  FamilyRemovalGuard copy_guard(copy);
  auto failed = [&copy](MainBackupError error) {
    std::error_code ignored;
    fs::remove(manifest_path_of(copy), ignored);
    return std::unexpected(std::move(error));
  };

  auto source = state.database.open_connection();
  if (!source) {
    return failed(backup_persistence_error(std::move(source.error())));
  }
  if (auto copied = copy_database_online(*source, copy); !copied) {
    return failed(std::move(copied.error()));
  }
  auto manifest = inspect_backup_database(copy, name);
  if (!manifest) {
    return failed(std::move(manifest.error()));
  }
  if (auto written = write_manifest_beside(copy, manifest->to_json_text()); !written) {
    return failed(std::move(written.error()));
  }
  copy_guard.disarm();
  return std::move(*manifest);
}

} // namespace kestrum
