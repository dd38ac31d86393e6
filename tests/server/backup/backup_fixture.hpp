#pragma once

// A data root with a migrated "main.sqlite", for the backup and restore tests: the
// backup state over it, and small file helpers.

#include <filesystem>
#include <fstream>
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "backup/backup_generation.hpp"
#include "backup/backup_listing.hpp"
#include "server/persistence/account_fixture.hpp"
#include "server/support/file_contents.hpp"

namespace kestrum::testing {

class BackupDataRoot {
public:
  [[nodiscard]] std::filesystem::path root() const { return db_.database().path().parent_path(); }
  [[nodiscard]] std::filesystem::path backups() const { return root() / "backups"; }
  [[nodiscard]] std::filesystem::path state_folder() const { return root() / "state"; }
  [[nodiscard]] BackupRestoreState state() const {
    return BackupRestoreState::for_data_root(db_.database(), root());
  }
  AccountDatabase& db() { return db_; }

  // A registered account with every row the store's check at open requires, so copies
  // holding it can be opened and migrated.
  void add_account(unsigned char n, const std::string& name) {
    db_.add_account(n, name);
    db_.add_points(n, 0, "2026-01-01T00:00:00.000Z");
  }

  // The generation `kind`, or a failed test.
  BackupManifest generation(std::string_view kind = "manual") {
    auto created = create_backup_generation(state(), kind);
    if (!created) {
      throw std::runtime_error(error_debug(created.error()));
    }
    return std::move(*created);
  }

private:
  AccountDatabase db_;
};

inline void write_text(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Stores `text` as the runtime settings document, as it is, valid or not.
inline void store_runtime_text(AccountDatabase& db, std::string_view text) {
  std::string quoted;
  for (const char c : text) {
    quoted += c;
    if (c == '\'') {
      quoted += '\'';
    }
  }
  db.exec("INSERT OR REPLACE INTO app_settings (section, revision, json_value, updated_at, "
          "updated_by) VALUES ('open_nap_runtime', 1, '" + quoted + "', 'now', 'test')");
}

// The database files of the generations listed in `folder`, sorted.
inline std::vector<std::string> listed_generation_names(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  const auto listed = list_backup_generations(folder);
  for (const BackupManifest& manifest : listed.value()) {
    names.push_back(manifest.database_file);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The names in a folder; empty for a missing one.
inline std::set<std::string> folder_names(const std::filesystem::path& folder) {
  std::set<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

} // namespace kestrum::testing
