#pragma once

// Log output settings: the revisioned settings section "log_output" of the main
// database (table `app_settings`). Its JSON document, `StoredLogOutputSettings`, says
// which operation-event categories the administration log views show, which notice
// modes are hidden, and until when diagnostic capture runs.
//
// So far the server reads only the diagnostic capture expiry from it (the start of the
// diagnostic log); the rest of the loaded settings joins `LogOutputSettings` with the
// administration log views and the settings route.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/json_document.hpp"
#include "json/json_read_error.hpp"
#include "persistence/account_store_error.hpp"
#include "persistence/database.hpp"
#include "persistence/sqlite.hpp"

namespace kestrum {

// The stored document. Keys are matched exactly; an unknown key, a repeated key or a
// value of the wrong type makes it invalid.
struct StoredLogOutputSettings {
  bool login_logout = true;
  bool search_requests = true;
  bool file_transfers = true;
  bool browse = true;
  bool admin_actions = true; // read and checked, without effect
  std::vector<std::string> hidden_notice_modes;
  std::optional<std::uint64_t> diagnostic_log_expires_at; // Unix seconds
  std::optional<std::string> diagnostic_log_span;         // "1h", "6h" or "24h"

  friend bool operator==(const StoredLogOutputSettings&, const StoredLogOutputSettings&) = default;
  static const JsonDocumentType<StoredLogOutputSettings>& json_type();
};

// The loaded settings (the part the server uses so far).
struct LogOutputSettings {
  std::int64_t revision = 0; // never negative
  std::optional<std::uint64_t> diagnostic_log_expires_at;

  friend bool operator==(const LogOutputSettings&, const LogOutputSettings&) = default;
};

// Every failure of reading, checking or writing the section. A struct with a `kind`
// plus the fields of the three kinds that carry one:
//   Storage  `storage`: the store error underneath (opening the connection fails so).
//   Sqlite   `sqlite`: the SQLite error of a statement.
//   Json     `json`: the JSON reader's error.
// Callers that pass it on as a cause show error_text().
struct LogOutputSettingsError {
  enum class Kind : std::uint8_t {
    NotInitialized,   // no "log_output" row
    InvalidDocument,  // the stored JSON is not a valid StoredLogOutputSettings
    RevisionConflict, // a write found another revision than it was given
    InvalidRevision,  // the stored or given revision is negative
    InvalidUpdater,   // a write named no usable updater
    Storage,
    Sqlite,
    Json,
  };

  Kind kind = Kind::Sqlite;
  AccountStoreError storage; // Storage
  SqliteError sqlite;        // Sqlite
  JsonReadError json;        // Json

  friend bool operator==(const LogOutputSettingsError&, const LogOutputSettingsError&) = default;
};

// "log output settings are not initialized", "log output settings document is
// invalid", "log output settings revision conflicts", "log output settings revision is
// invalid", "log output settings updater is invalid"; for the carrying kinds exactly the
// inner error's text (for Json: its message, then " at line L column C" when it has a
// position with a line other than 0).
[[nodiscard]] std::string error_text(const LogOutputSettingsError& error);
// The kind name, with the inner error's debug form for Storage, Sqlite and Json.
[[nodiscard]] std::string error_debug(const LogOutputSettingsError& error);

// Reads the "log_output" row on a connection of its own (blocking; asynchronous callers
// use the blocking-work pool). The document may have white space around it but nothing
// else after it.
[[nodiscard]] std::expected<LogOutputSettings, LogOutputSettingsError>
load_log_output_settings(const Database& db);

} // namespace kestrum
