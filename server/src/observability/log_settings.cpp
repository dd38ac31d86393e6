#include "observability/log_settings.hpp"

#include <string_view>
#include <utility>

namespace kestrum {
namespace {

using Kind = LogOutputSettingsError::Kind;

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

} // namespace

const JsonDocumentType<StoredLogOutputSettings>& StoredLogOutputSettings::json_type() {
  using D = StoredLogOutputSettings;
  static const JsonDocumentType<D> type(
      "StoredLogOutputSettings", JsonUnknownKeys::Reject,
      {
          json_field<&D::login_logout>("loginLogout"),
          json_field<&D::search_requests>("searchRequests"),
          json_field<&D::file_transfers>("fileTransfers"),
          json_field<&D::browse>("browse").defaulted(),
          json_field<&D::admin_actions>("adminActions").defaulted(),
          json_field<&D::hidden_notice_modes>("hiddenNoticeModes").defaulted(),
          json_field<&D::diagnostic_log_expires_at>("diagnosticLogExpiresAt"),
          json_field<&D::diagnostic_log_span>("diagnosticLogSpan").omit_when_absent(),
      });
  return type;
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
    LogOutputSettingsError error;
    error.kind = Kind::Storage;
    error.storage = std::move(connection.error());
    return std::unexpected(std::move(error));
  }
  auto statement =
      connection->prepare("SELECT revision, json_value FROM app_settings WHERE section = ?1");
  if (!statement) {
    return std::unexpected(from_storage(std::move(statement.error())));
  }
  if (auto bound = statement->bind_all(std::string_view("log_output")); !bound) {
    return std::unexpected(from_storage(std::move(bound.error())));
  }
  auto row = statement->step();
  if (!row) {
    return std::unexpected(from_storage(std::move(row.error())));
  }
  if (!*row) {
    return std::unexpected(of_kind(Kind::NotInitialized));
  }
  auto revision = statement->read_int64(0);
  if (!revision) {
    return std::unexpected(from_storage(std::move(revision.error())));
  }
  if (*revision < 0) {
    return std::unexpected(of_kind(Kind::InvalidRevision));
  }
  auto text = statement->read_text(1);
  if (!text) {
    return std::unexpected(from_storage(std::move(text.error())));
  }
  auto document = json_from_text<StoredLogOutputSettings>(*text);
  if (!document) {
    return std::unexpected(of_kind(Kind::InvalidDocument));
  }
  LogOutputSettings settings;
  settings.revision = *revision;
  settings.diagnostic_log_expires_at = document->diagnostic_log_expires_at;
  return settings;
}

} // namespace kestrum
