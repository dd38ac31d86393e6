#pragma once

// VwbBackupDatabase: the handle of the backup-feature registry database,
// "vwb-backup.sqlite" in the data root. Like the main database it has no connection
// pool: every registry and ledger operation opens its own connection with
// `open_backup_connection`, uses it on one thread and drops it. Blocking.

#include <expected>
#include <filesystem>
#include <string_view>
#include <utility>

#include "persistence/sqlite/sqlite.hpp"
#include "vwb/database/vwb_registry_error.hpp"

namespace kestrum {

inline constexpr std::string_view kVwbBackupFileName = "vwb-backup.sqlite";

class VwbBackupDatabase {
public:
  // A handle over the database file at `path`; nothing is opened.
  explicit VwbBackupDatabase(std::filesystem::path path) : path_(std::move(path)) {}
  // The handle of "vwb-backup.sqlite" in `data_root`.
  [[nodiscard]] static VwbBackupDatabase in_data_root(const std::filesystem::path& data_root) {
    return VwbBackupDatabase(data_root / kVwbBackupFileName);
  }

  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

private:
  std::filesystem::path path_;
};

// A connection owned by the caller, set up as the main database's connections are
// (flags 0x8046, busy timeout 5000 ms, foreign keys ON, journal_mode WAL read back,
// synchronous NORMAL) except that synchronous is not read back. A journal mode other
// than "wal" (any letter case) is JournalMode; any SQLite failure is Storage. A
// missing file is created.
[[nodiscard]] std::expected<Connection, VwbRegistryError>
open_backup_connection(const VwbBackupDatabase& database);

} // namespace kestrum
