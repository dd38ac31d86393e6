#include "persistence/settings/settings_sections.hpp"

#include <limits>
#include <utility>

#include "documents/listener_settings.hpp"
#include "json/json_codec.hpp"
#include "persistence/schema/schema_inspection.hpp"
#include "persistence/sqlite/stored_integer.hpp"

namespace kestrum {
namespace {

using SettingsKind = OpenNapSettingsError::Kind;

constexpr std::string_view kInsertSection =
    "INSERT INTO app_settings (section, revision, json_value, updated_at, updated_by) VALUES "
    "(?1, ?2, ?3, strftime('%Y-%m-%dT%H:%M:%fZ', 'now'), ?4)";

} // namespace

std::expected<std::optional<StoredSettingsSection>, OpenNapSettingsError>
read_settings_section(Connection& connection, std::string_view section) {
  auto row = read_settings_section_row(connection, section);
  if (!row) {
    return std::unexpected(std::move(row.error()));
  }
  if (!*row) {
    return std::optional<StoredSettingsSection>{};
  }
  if ((*row)->revision <= 0) {
    return std::unexpected(OpenNapSettingsError::of(SettingsKind::InvalidStoredSettings));
  }
  return StoredSettingsSection{std::move((*row)->json_value),
                               static_cast<std::uint64_t>((*row)->revision)};
}

std::expected<std::int64_t, OpenNapSettingsError>
update_app_settings_section(Connection& connection, std::string_view section,
                            std::uint64_t expected_revision, std::uint64_t new_revision,
                            std::string_view json_text, std::string_view actor) {
  if (expected_revision > kLargestStoredInteger || new_revision > kLargestStoredInteger) {
    return std::unexpected(OpenNapSettingsError::of(SettingsKind::RevisionOverflow));
  }
  return execute_counted(connection,
                         "UPDATE app_settings SET revision = ?1, json_value = ?2, updated_at = "
                         "strftime('%Y-%m-%dT%H:%M:%fZ', 'now'), updated_by = ?3 WHERE section = "
                         "?4 AND revision = ?5",
                         new_revision, json_text, actor, section, expected_revision);
}

std::expected<void, OpenNapSettingsError>
save_settings_families(Connection& connection, const std::array<std::uint8_t, 16>& server_id,
                       const OpenNapSettingsTexts& documents) {
  const std::string identity = json_to_text(IdentityDocument{hyphenated_id_text(server_id)});
  const std::pair<std::string_view, std::string_view> rows[] = {
      {kListenersSection, documents.listeners},
      {kRuntimeSection, documents.runtime},
      {kIdentitySection, identity},
  };
  for (const auto& [section, json_text] : rows) {
    auto inserted =
        execute(connection, kInsertSection, section, std::int64_t{1}, json_text, kBootstrapUpdater);
    if (!inserted) {
      return std::unexpected(std::move(inserted.error()));
    }
  }
  return {};
}

} // namespace kestrum
