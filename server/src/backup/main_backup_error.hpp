#pragma once

// MainBackupError: why a backup or restore of the main database failed. A struct with a
// `kind` plus the field of the kind that carries one; the display texts never include
// the carried error (it goes into diagnostic lines through error_debug):
//   Io              "backup io failed"                 `io`
//   Sqlite          "backup sqlite failed"             `sqlite`
//   Persistence     "backup persistence failed"        `persistence`
//   Json            "backup manifest failed"           `json`
//   Invalid         "backup input is invalid"
//   CheckpointBusy  "backup checkpoint was blocked by an open connection"

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "json/json_read_error.hpp"
#include "persistence/sqlite/account_store_error.hpp"
#include "persistence/sqlite/sqlite.hpp"

namespace kestrum {

struct MainBackupError {
  enum class Kind : std::uint8_t { Io, Sqlite, Persistence, Json, Invalid, CheckpointBusy };

  Kind kind = Kind::Invalid;
  std::error_code io;            // Io
  SqliteError sqlite;            // Sqlite
  AccountStoreError persistence; // Persistence
  JsonReadError json;            // Json

  friend bool operator==(const MainBackupError&, const MainBackupError&) = default;
};

[[nodiscard]] std::string_view error_text(const MainBackupError& error) noexcept;
// The kind name, with the carried error's debug form.
[[nodiscard]] std::string error_debug(const MainBackupError& error);

} // namespace kestrum
