#pragma once

// VwbRegistryError: the error of the backup-feature registry database
// ("vwb-backup.sqlite"): connecting, opening and upgrading it, running its statements,
// and drawing the random keys it is created with. A struct with a `kind` plus the
// fields of that kind:
//   UnknownVersion  `version`: the schema version read, above the newest this server
//                   knows or negative; such a file is never written.
//   JournalMode     `journal_mode`: the journal mode read back after asking for WAL.
//   Random          the system random source failed.
//   Storage         `storage`: the SQLite layer's error. A SqliteError converts to this
//                   kind implicitly, so `return std::unexpected(sqlite_error);` works in a
//                   function returning std::expected<T, VwbRegistryError>.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "persistence/sqlite/sqlite.hpp"

namespace kestrum {

struct VwbRegistryError {
  enum class Kind : std::uint8_t {
    UnknownVersion,
    JournalMode,
    Random,
    Storage,
  };

  Kind kind = Kind::Storage;
  std::int64_t version = 0; // UnknownVersion
  std::string journal_mode; // JournalMode
  SqliteError storage;      // Storage

  VwbRegistryError() = default;
  VwbRegistryError(SqliteError error) // NOLINT(google-explicit-constructor): see above
      : kind(Kind::Storage), storage(std::move(error)) {}

  [[nodiscard]] static VwbRegistryError unknown_version(std::int64_t version);
  [[nodiscard]] static VwbRegistryError journal_mode_refused(std::string mode);
  [[nodiscard]] static VwbRegistryError random_failed();

  friend bool operator==(const VwbRegistryError&, const VwbRegistryError&) = default;
};

// "vwb-backup.sqlite has an unknown schema version {version}",
// "vwb-backup.sqlite journal mode is {mode}, not wal", "random source failed" or
// "vwb-backup.sqlite failed: {the SQLite layer's error text}".
[[nodiscard]] std::string error_text(const VwbRegistryError& error);
// `UnknownVersion(8)`, `JournalMode("delete")`, `Random` or
// `Storage(<the SQLite layer's debug form>)`.
[[nodiscard]] std::string error_debug(const VwbRegistryError& error);
// The id in the error_id fields of diagnostic lines and operation events:
// "unknown-version", "journal-mode", "random" or "sqlite".
[[nodiscard]] std::string_view error_id(const VwbRegistryError& error) noexcept;

} // namespace kestrum
