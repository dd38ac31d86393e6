/*
 * Loads and saves the revisioned log output settings row, converting between its JSON document and
 * the settings in memory. Loading runs from the query through parsing to settings_of; saving
 * checks the updater, compares revisions inside a transaction and writes the document with the
 * revision raised by one. Writers must pass the revision they last saw, so a save based on stale
 * settings is refused rather than overwriting a newer one. Failures from the layers below are
 * wrapped in one error type, which the text functions turn back into words.
 */
#include "observability/log_settings.hpp"

#include <limits>
#include <string_view>
#include <utility>

#include "encoding/ascii_case.hpp"
#include "encoding/utf8.hpp"
#include "json/json_codec.hpp"

namespace kestrum {
namespace {

using Kind = LogOutputSettingsError::Kind;

// For kinds that carry no inner error; the storage, sqlite and json members stay at their
// defaults.
LogOutputSettingsError of_kind(Kind kind) {
  LogOutputSettingsError error;
  error.kind = kind;
  return error;
}

LogOutputSettingsError from_storage(SqliteError storage) {
  LogOutputSettingsError error;
  error.kind = Kind::Sqlite;
  error.sqlite = std::move(storage);
  return error;
}

LogOutputSettingsError from_open(AccountStoreError open) {
  LogOutputSettingsError error;
  error.kind = Kind::Storage;
  error.storage = std::move(open);
  return error;
}

constexpr std::string_view kLogOutputSection = "log_output";

// Decodes code points instead of testing bytes: U+0085 is encoded C2 85 and refused, while the
// same byte 85 inside C3 85 belongs to an ordinary letter and passes.
bool is_usable_updater(std::string_view updater) {
  if (updater.empty()) {
    return false;
  }
  for (std::size_t pos = 0; pos < updater.size();) {
    const encoding::Utf8Step step = encoding::read_utf8_step(updater, pos);
    if (encoding::is_control_code_point(step.code_point)) {
      return false;
    }
    pos += step.length;
  }
  return true;
}

LogOutputSettings settings_of(std::int64_t revision, StoredLogOutputSettings document) {
  LogOutputSettings settings;
  settings.revision = revision;
  for_each_member_pair(kLogCategorySwitchesAlike, [&](auto settings_field, auto document_field) {
    settings.*settings_field = document.*document_field;
  });
  settings.hidden_notice_modes = normalize_notice_modes(document.hidden_notice_modes);
  settings.diagnostic_log_expires_at = document.diagnostic_log_expires_at;
  // A span counts only beside an expiry. An unknown word leaves the span empty but keeps the
  // expiry, so capture still runs until then.
  if (settings.diagnostic_log_expires_at && document.diagnostic_log_span) {
    settings.diagnostic_log_span = diagnostic_log_span_of(*document.diagnostic_log_span);
  }
  return settings;
}

} // namespace

std::string_view diagnostic_log_span_word(DiagnosticLogSpan span) noexcept {
  switch (span) {
  case DiagnosticLogSpan::OneHour:
    return "1h";
  case DiagnosticLogSpan::SixHours:
    return "6h";
  case DiagnosticLogSpan::OneDay:
    return "24h";
  }
  // Reached only by a value outside the enumeration; diagnostic_log_span_seconds falls back to the
  // same one hour.
  return "1h";
}

std::uint64_t diagnostic_log_span_seconds(DiagnosticLogSpan span) noexcept {
  switch (span) {
  case DiagnosticLogSpan::OneHour:
    return 3600;
  case DiagnosticLogSpan::SixHours:
    return 21600;
  case DiagnosticLogSpan::OneDay:
    return 86400;
  }
  return 3600;
}

// Searches through diagnostic_log_span_word, so both directions share one spelling of the words.
// The match is exact: "6h" is found, "6H" is not.
std::optional<DiagnosticLogSpan> diagnostic_log_span_of(std::string_view word) noexcept {
  for (const DiagnosticLogSpan span :
       {DiagnosticLogSpan::OneHour, DiagnosticLogSpan::SixHours, DiagnosticLogSpan::OneDay}) {
    if (diagnostic_log_span_word(span) == word) {
      return span;
    }
  }
  return std::nullopt;
}

std::set<std::string> normalize_notice_modes(const std::vector<std::string>& names) {
  std::set<std::string> modes;
  for (const std::string& name : names) {
    for (const std::string_view mode : kAdminNoticeModes) {
      if (encoding::ascii_iequals(name, mode)) {
        // Inserts the table's spelling, not the stored one, so the set merges duplicates: "kill",
        // "KILL" and "foo" together give just "KILL".
        modes.emplace(mode);
        break;
      }
    }
  }
  return modes;
}

StoredLogOutputSettings stored_log_output_document(const LogOutputSettings& settings) {
  StoredLogOutputSettings document;
  for_each_member_pair(kLogCategorySwitchesAlike, [&](auto settings_field, auto document_field) {
    document.*document_field = settings.*settings_field;
  });
  // The settings have no switch for this category, so it is written as true on every save,
  // whatever the row held before.
  document.admin_actions = true;
  // The set iterates in sorted order, so equal sets produce the same list.
  document.hidden_notice_modes.assign(settings.hidden_notice_modes.begin(),
                                      settings.hidden_notice_modes.end());
  document.diagnostic_log_expires_at = settings.diagnostic_log_expires_at;
  if (settings.diagnostic_log_span) {
    document.diagnostic_log_span =
        std::string(diagnostic_log_span_word(*settings.diagnostic_log_span));
  }
  return document;
}

std::string error_text(const LogOutputSettingsError& error) {
  switch (error.kind) {
  case Kind::NotInitialized:
    return "log output settings are not initialized";
  case Kind::InvalidDocument:
    return "log output settings document is invalid";
  case Kind::RevisionConflict:
    return "log output settings revision conflicts";
  case Kind::InvalidRevision:
    return "log output settings revision is invalid";
  case Kind::InvalidUpdater:
    return "log output settings updater is invalid";
  case Kind::Storage:
    return error_text(error.storage);
  case Kind::Sqlite:
    return error_text(error.sqlite);
  case Kind::Json: {
    JsonReadError json = error.json;
    if (json.position && json.position->line == 0) {
      json.position.reset();
    }
    return error_text(json);
  }
  }
  return "log output settings failed";
}

std::string error_debug(const LogOutputSettingsError& error) {
  switch (error.kind) {
  case Kind::NotInitialized:
    return "NotInitialized";
  case Kind::InvalidDocument:
    return "InvalidDocument";
  case Kind::RevisionConflict:
    return "RevisionConflict";
  case Kind::InvalidRevision:
    return "InvalidRevision";
  case Kind::InvalidUpdater:
    return "InvalidUpdater";
  case Kind::Storage:
    return "Storage(" + error_debug(error.storage) + ")";
  case Kind::Sqlite:
    return "Sqlite(" + error_debug(error.sqlite) + ")";
  case Kind::Json:
    return "Json(" + error_debug(error.json) + ")";
  }
  return "LogOutputSettingsError(?)";
}

std::expected<LogOutputSettings, LogOutputSettingsError>
load_log_output_settings(const Database& db) {
  auto connection = db.open_connection();
  if (!connection) {
    return std::unexpected(from_open(std::move(connection.error())));
  }
  auto statement =
      connection->prepare("SELECT revision, json_value FROM app_settings WHERE section = ?1");
  if (!statement) {
    return std::unexpected(from_storage(std::move(statement.error())));
  }
  if (auto bound = statement->bind_all(kLogOutputSection); !bound) {
    return std::unexpected(from_storage(std::move(bound.error())));
  }
  auto row = statement->step();
  if (!row) {
    return std::unexpected(from_storage(std::move(row.error())));
  }
  // A successful step without a row means the section is missing, which is reported apart from a
  // failing statement.
  if (!*row) {
    return std::unexpected(of_kind(Kind::NotInitialized));
  }
  auto revision = statement->read_int64(0);
  if (!revision) {
    return std::unexpected(from_storage(std::move(revision.error())));
  }
  // Guarantees the non-negative revision that LogOutputSettings promises, before the document is
  // even read.
  if (*revision < 0) {
    return std::unexpected(of_kind(Kind::InvalidRevision));
  }
  auto text = statement->read_text(1);
  if (!text) {
    return std::unexpected(from_storage(std::move(text.error())));
  }
  auto document = json_from_text<StoredLogOutputSettings>(*text);
  if (!document) {
    // The parser's own error is dropped here; callers learn only that the document is invalid.
    return std::unexpected(of_kind(Kind::InvalidDocument));
  }
  return settings_of(*revision, std::move(*document));
}

std::expected<LogOutputSettings, LogOutputSettingsError>
save_log_output_settings(const Database& db, std::uint64_t expected_revision,
                         const LogOutputSettings& settings, std::string_view updated_by) {
  if (!is_usable_updater(updated_by)) {
    return std::unexpected(of_kind(Kind::InvalidUpdater));
  }
  auto connection = db.open_connection();
  if (!connection) {
    return std::unexpected(from_open(std::move(connection.error())));
  }
  // An immediate transaction takes SQLite's write lock at the start, so no other connection can
  // change the revision between the read below and the update.
  auto transaction = Transaction::immediate(*connection);
  if (!transaction) {
    return std::unexpected(from_storage(std::move(transaction.error())));
  }
  auto stored = query_int64(*connection, "SELECT revision FROM app_settings WHERE section = ?1",
                            kLogOutputSection);
  if (!stored) {
    if (is_no_rows(stored.error())) {
      return std::unexpected(of_kind(Kind::NotInitialized));
    }
    return std::unexpected(from_storage(std::move(stored.error())));
  }
  // Must come before the cast below, which would turn a negative revision into a huge unsigned
  // number.
  if (*stored < 0) {
    return std::unexpected(of_kind(Kind::InvalidRevision));
  }
  if (static_cast<std::uint64_t>(*stored) != expected_revision) {
    return std::unexpected(of_kind(Kind::RevisionConflict));
  }
  // The largest value cannot be raised: adding one would overflow a signed integer, which is
  // undefined behaviour.
  if (*stored == std::numeric_limits<std::int64_t>::max()) {
    return std::unexpected(of_kind(Kind::InvalidRevision));
  }
  // With 7 stored and 7 expected, the row is written as revision 8; a second writer still holding
  // 7 then gets RevisionConflict.
  const std::int64_t revision = *stored + 1;
  const std::string document = json_to_text(stored_log_output_document(settings));
  // The WHERE clause repeats the revision that was read, so the statement itself cannot overwrite
  // a row at another revision.
  auto updated =
      execute_counted(*connection,
              "UPDATE app_settings SET revision = ?1, json_value = ?2, updated_at = "
              "strftime('%Y-%m-%dT%H:%M:%fZ', 'now'), updated_by = ?3 WHERE section = ?4 AND "
              "revision = ?5",
              revision, document, updated_by, kLogOutputSection, *stored);
  if (!updated) {
    return std::unexpected(from_storage(std::move(updated.error())));
  }
  if (*updated != 1) {
    return std::unexpected(of_kind(Kind::RevisionConflict));
  }
  // The update takes effect only with this commit, so success is not reported before it has gone
  // through.
  if (auto committed = transaction->commit(); !committed) {
    return std::unexpected(from_storage(std::move(committed.error())));
  }
  LogOutputSettings saved = settings;
  saved.revision = revision;
  // Mirrors settings_of, which ignores a span without an expiry, so on this point the caller gets
  // what a fresh load would give.
  if (!saved.diagnostic_log_expires_at) {
    saved.diagnostic_log_span.reset();
  }
  return saved;
}

} // namespace kestrum
