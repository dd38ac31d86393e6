#pragma once

// VwbRegistryError: the error of the backup-feature registry database
// ("vwb-backup.sqlite"). A struct with a `kind` plus the fields of that kind:
//   JournalMode  `journal_mode`: the journal mode read back after asking for WAL.
//   Storage      `storage`: the SQLite layer's error. A SqliteError converts to this
//                kind implicitly, so `return std::unexpected(sqlite_error);` works in a
//                function returning std::expected<T, VwbRegistryError>.

#include <cstdint>
#include <string>
#include <utility>

#include "persistence/sqlite.hpp"

namespace kestrum {

struct VwbRegistryError {
  enum class Kind : std::uint8_t {
    JournalMode,
    Storage,
  };

  Kind kind = Kind::Storage;
  std::string journal_mode; // JournalMode
  SqliteError storage;      // Storage

  VwbRegistryError() = default;
  VwbRegistryError(SqliteError error) // NOLINT(google-explicit-constructor): see above
      : kind(Kind::Storage), storage(std::move(error)) {}

  [[nodiscard]] static VwbRegistryError journal_mode_refused(std::string mode);

  friend bool operator==(const VwbRegistryError&, const VwbRegistryError&) = default;
};

// "vwb-backup.sqlite journal mode is {mode}, not wal" or
// "vwb-backup.sqlite failed: {the SQLite layer's error text}".
[[nodiscard]] std::string error_text(const VwbRegistryError& error);
// `JournalMode("delete")` or `Storage(<the SQLite layer's debug form>)`.
[[nodiscard]] std::string error_debug(const VwbRegistryError& error);

} // namespace kestrum
