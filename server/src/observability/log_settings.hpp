#pragma once

// Log output settings: the revisioned settings section "log_output" of the main
// database (table `app_settings`). Its JSON document, `StoredLogOutputSettings`
// (documents/log_output_document.hpp), says which operation-event categories the
// administration log views show, which notice modes are hidden, and until when
// diagnostic capture runs. The schema's migration creates the row at revision 1, so it
// exists on every migrated database.

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/member_pointer.hpp"
#include "documents/log_output_document.hpp"
#include "json/json_read_error.hpp"
#include "persistence/database/database.hpp"
#include "persistence/sqlite/account_store_error.hpp"
#include "persistence/sqlite/sqlite.hpp"

namespace kestrum {

// The span of a diagnostic capture: "1h", "6h" or "24h".
enum class DiagnosticLogSpan : std::uint8_t { OneHour, SixHours, OneDay };

// "1h", "6h", "24h".
[[nodiscard]] std::string_view diagnostic_log_span_word(DiagnosticLogSpan span) noexcept;
// 3600, 21600, 86400.
[[nodiscard]] std::uint64_t diagnostic_log_span_seconds(DiagnosticLogSpan span) noexcept;
// The span whose word equals `word` exactly; none for any other text.
[[nodiscard]] std::optional<DiagnosticLogSpan>
diagnostic_log_span_of(std::string_view word) noexcept;

// The eighteen administration notice modes, in their fixed order.
inline constexpr std::array<std::string_view, 18> kAdminNoticeModes{
    "MBAN",   "MBANCONN", "SBAN",  "SBANCONN", "CHANGE",  "KILL",     "LEVEL", "SERVER", "MUZZLE",
    "WALLOP", "CLOAK",    "FLOOD", "MFRIEND",  "CHANNEL", "REGISTER", "VAR",   "PING",   "LEECH"};

// The notice modes a stored list names: each entry that equals a mode ignoring ASCII
// case becomes that mode's upper-case name; entries matching none are dropped.
[[nodiscard]] std::set<std::string> normalize_notice_modes(const std::vector<std::string>& names);

// What the administration log views take from the settings (log_stream_filter.hpp):
// the categories they show and until when diagnostic capture runs.
struct LogStreamFilter {
  bool login_logout = true;
  bool search_requests = true;
  bool browse = true;
  bool file_transfers = true;
  std::optional<std::uint64_t> diagnostic_log_expires_at;
  // None while there is no expiry, and for a stored span that is none of the words.
  std::optional<DiagnosticLogSpan> diagnostic_log_span;

  friend bool operator==(const LogStreamFilter&, const LogStreamFilter&) = default;
};

// The loaded settings: the views' filter with the revision and the hidden notice modes.
struct LogOutputSettings : LogStreamFilter {
  std::int64_t revision = 0; // never negative
  // Canonical names, byte order. Stored, checked and carried through imports as the
  // administrator chose them, but no view of the server lists operators' notices by
  // mode, so nothing reads the set: the filter above, which the log views apply, holds
  // no part of it, and hiding a mode changes nothing the administrator sees.
  std::set<std::string> hidden_notice_modes;

  friend bool operator==(const LogOutputSettings&, const LogOutputSettings&) = default;
};

// The category switches the stored document and the settings hold alike, copied as they
// are both ways.
inline constexpr std::tuple kLogCategorySwitchesAlike{
    MemberPair{&LogStreamFilter::login_logout, &StoredLogOutputSettings::login_logout},
    MemberPair{&LogStreamFilter::search_requests, &StoredLogOutputSettings::search_requests},
    MemberPair{&LogStreamFilter::browse, &StoredLogOutputSettings::browse},
    MemberPair{&LogStreamFilter::file_transfers, &StoredLogOutputSettings::file_transfers},
};

// The document that stores `settings`: adminActions true, the hidden modes sorted, the
// span as its word (left out without one).
[[nodiscard]] StoredLogOutputSettings stored_log_output_document(const LogOutputSettings& settings);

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
// else after it. The hidden modes are normalised (normalize_notice_modes) and the span
// read by its word.
[[nodiscard]] std::expected<LogOutputSettings, LogOutputSettingsError>
load_log_output_settings(const Database& db);

// Stores `settings` (its `revision` is not read) over the row whose revision is
// `expected_revision`, on a connection of its own inside one immediate transaction
// (blocking). `updated_by` must be non-empty without control characters (U+0000..U+001F,
// U+007F..U+009F), else InvalidUpdater and nothing is opened. No row: NotInitialized; a
// negative stored revision, or one that cannot be raised: InvalidRevision; another
// revision (also when the conditional update changes no row): RevisionConflict. Answers
// the stored settings with the new revision.
[[nodiscard]] std::expected<LogOutputSettings, LogOutputSettingsError>
save_log_output_settings(const Database& db, std::uint64_t expected_revision,
                         const LogOutputSettings& settings, std::string_view updated_by);

} // namespace kestrum
