/*
 * Converts the backup settings to and from JSON and moves them between memory and one settings
 * section. A read takes the section text through decode_stored, which lays the stored values over
 * encoded defaults and validates the result; a write merges the encoded settings into the stored
 * object and upserts it. Both directions rely on the key table in VwbBackupSettings::json_type.
 * The write reads before it upserts, so both steps need to run in one transaction of the caller,
 * or a change made in between would be lost.
 */
#include "settings/vwb_backup.hpp"

#include <filesystem>
#include <utility>

#include "core/diagnostic_line.hpp"
#include "core/text_trim.hpp"
#include "json/json_codec.hpp"
#include "json/json_value.hpp"
#include "persistence/settings/side_section_store.hpp"

namespace kestrum {
namespace {

// Comparing the text with its trimmed form catches white space at either end: "/data " trims to
// "/data", differs and fails. The absolute-path test looks at the text alone, so a directory that
// does not exist passes.
bool is_usable_directory(const std::string& text) {
  if (trim_white_space(text) != text) {
    return false;
  }
  return text.empty() || std::filesystem::path(text).is_absolute();
}

// The stored text decoded over the defaults, or none when it is unusable.
std::optional<VwbBackupSettings> decode_stored(std::string_view text) {
  auto stored = JsonValue::from_json_text(text);
  // Valid JSON that is not an object, such as [] or 5, ends here; the if_object() results
  // dereferenced below rely on that.
  if (!stored || stored->if_object() == nullptr) {
    return std::nullopt;
  }
  // The final decode rejects unknown keys and requires all known ones, so the loop walks the
  // default object's keys, not the stored ones. {"enabled":true,"decayDays":3} thus becomes the
  // full default object with enabled set to true and decayDays left out.
  JsonValue merged = json_to_value(VwbBackupSettings{});
  for (auto& [key, value] : *merged.if_object()) {
    if (auto found = stored->if_object()->find(key); found != stored->if_object()->end()) {
      value = found->second;
    }
  }
  auto settings = json_from_value<VwbBackupSettings>(merged);
  // The validator answers with the name of a bad field, so a set optional means rejection here.
  if (!settings || validate_vwb_backup_settings(*settings)) {
    return std::nullopt;
  }
  return std::move(*settings);
}

} // namespace

const JsonDocumentType<VwbBackupSettings>& VwbBackupSettings::json_type() {
  using D = VwbBackupSettings;
  // These names are the stored format. After a rename, the old key counts as foreign: reading
  // falls back to the default and writing leaves the old value in place.
  static const JsonDocumentType<D> type(
      "VwbBackupSettings", JsonUnknownKeys::Reject,
      {
          json_field<&D::enabled>("enabled"),
          json_field<&D::snapshot_directory>("snapshotDirectory"),
          json_field<&D::snapshot_interval_hours>("snapshotIntervalHours"),
          json_field<&D::snapshot_generations>("snapshotGenerations"),
          json_field<&D::server_storage_enabled>("serverStorageEnabled"),
          json_field<&D::server_storage_bytes>("serverStorageBytes"),
          json_field<&D::server_storage_directory>("serverStorageDirectory"),
      });
  return type;
}

const JsonDocumentType<VwbBackupStatus>& VwbBackupStatus::json_type() {
  using D = VwbBackupStatus;
  // A default-built status encodes as {"state":"unavailable"}, since its optionals are all absent.
  static const JsonDocumentType<D> type(
      "VwbBackupStatus", JsonUnknownKeys::Reject,
      {
          json_field<&D::state>("state"),
          json_field<&D::error_id>("errorId").omit_when_absent(),
          json_field<&D::server_storage_error_id>("serverStorageErrorId").omit_when_absent(),
          json_field<&D::server_storage_reserved_bytes>("serverStorageReservedBytes").omit_when_absent(),
          json_field<&D::server_storage_used_bytes>("serverStorageUsedBytes").omit_when_absent(),
          json_field<&D::server_storage_max_bytes>("serverStorageMaxBytes").omit_when_absent(),
      });
  return type;
}

// The checks stop at the first failure: an interval of 0 together with a relative directory
// answers "snapshotIntervalHours". They run even when the feature is switched off. The returned
// view points at a string literal, so it outlives `settings`.
std::optional<std::string_view> validate_vwb_backup_settings(const VwbBackupSettings& settings) {
  if (settings.snapshot_interval_hours == 0) {
    return "snapshotIntervalHours";
  }
  if (settings.snapshot_generations == 0) {
    return "snapshotGenerations";
  }
  if (!is_usable_directory(settings.snapshot_directory)) {
    return "snapshotDirectory";
  }
  if (!is_usable_directory(settings.server_storage_directory)) {
    return "serverStorageDirectory";
  }
  return std::nullopt;
}

std::expected<VwbBackupSettings, AccountStoreError>
read_vwb_backup_settings(Connection& connection) {
  auto stored = read_side_section_text(connection, kVwbBackupSection);
  if (!stored) {
    return std::unexpected(std::move(stored.error()));
  }
  // The outer check above caught a failed read; this inner one is for a section without a row.
  if (!*stored) {
    return VwbBackupSettings{};
  }
  if (auto settings = decode_stored(**stored); settings) {
    return std::move(*settings);
  }
  // The unusable text stays in the database, so the line is emitted again on each read until a
  // write replaces the document.
  DiagnosticLine("KESTRUM_VWB_BACKUP_SETTINGS_DEGRADED")
      .field("error_id", "invalid-document")
      .emit();
  return VwbBackupSettings{};
}

std::expected<void, AccountStoreError> write_vwb_backup_settings(Connection& connection,
                                                                 const VwbBackupSettings& settings,
                                                                 std::string_view updater) {
  auto document = read_side_section_object(connection, kVwbBackupSection);
  if (!document) {
    return std::unexpected(std::move(document.error()));
  }
  for (const std::string_view key : kVwbBackupLegacyKeys) {
    if (auto found = document->find(key); found != document->end()) {
      document->erase(found);
    }
  }
  JsonValue encoded = json_to_value(settings);
  // Encoding yields every field, so a write replaces all of them and cannot update just one.
  // `settings` should pass validate_vwb_backup_settings beforehand: a stored interval of 0 makes
  // the next read answer with defaults throughout.
  for (auto& [key, value] : *encoded.if_object()) {
    document->insert_or_assign(key, std::move(value));
  }
  auto written = upsert_settings_section(connection, kVwbBackupSection, *document, updater);
  if (!written) {
    return std::unexpected(std::move(written.error()));
  }
  return {};
}

} // namespace kestrum
