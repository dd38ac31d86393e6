#include "admin/ui_locale.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include "admin/ui_locale_document.hpp"
#include "json/json_codec.hpp"
#include "persistence/database/write_transaction.hpp"
#include "persistence/schema/schema_inspection.hpp"
#include "persistence/settings/settings_sections.hpp"
#include "persistence/sqlite/sqlite.hpp"
#include "texts/ui_texts.hpp"

namespace kestrum {
namespace {

constexpr std::string_view kInsertDefault =
    "INSERT INTO app_settings (section, revision, json_value, updated_at, updated_by) VALUES "
    "(?1, 1, ?2, strftime('%Y-%m-%dT%H:%M:%fZ', 'now'), 'management-ui-default') "
    "ON CONFLICT(section) DO NOTHING";
constexpr std::string_view kDefaultLocale = "ja";

bool ui_locale_installed(const std::filesystem::path& data_root, std::string_view locale) {
  if (locale == "ja" || locale == "en") {
    return true;
  }
  const std::vector<std::string> files = list_ui_language_files(data_root);
  return std::find(files.begin(), files.end(), locale) != files.end();
}

} // namespace

std::string_view error_debug(UiLocaleReadError error) noexcept {
  switch (error) {
  case UiLocaleReadError::NotStored:
    return "NotStored";
  case UiLocaleReadError::InvalidLocale:
    return "InvalidLocale";
  case UiLocaleReadError::InvalidRevision:
    return "InvalidRevision";
  case UiLocaleReadError::StoreUnavailable:
    return "StoreUnavailable";
  case UiLocaleReadError::QueryFailed:
    return "QueryFailed";
  case UiLocaleReadError::InvalidDocument:
    return "InvalidDocument";
  }
  return "Unknown";
}

std::expected<StoredUiLocale, UiLocaleReadError>
load_management_ui_locale(const Database& database, const std::filesystem::path& data_root) {
  auto connection = database.open_connection();
  if (!connection) {
    return std::unexpected(UiLocaleReadError::StoreUnavailable);
  }
  auto row = read_settings_section_row(*connection, kManagementUiSection);
  if (!row) {
    return std::unexpected(UiLocaleReadError::QueryFailed);
  }
  if (!*row) {
    return std::unexpected(UiLocaleReadError::NotStored);
  }
  const std::int64_t revision = (*row)->revision;
  if (revision < 0) {
    return std::unexpected(UiLocaleReadError::InvalidRevision);
  }
  auto document = json_from_text<UiLocaleDocument>((*row)->json_value);
  if (!document) {
    return std::unexpected(UiLocaleReadError::InvalidDocument);
  }
  std::string locale = std::move(document->locale);
  if (locale != "ja" && locale != "en") {
    if (!ui_locale_well_formed(locale)) {
      return std::unexpected(UiLocaleReadError::InvalidLocale);
    }
    if (!load_ui_language(data_root, locale)) {
      locale = "en";
    }
  }
  (void)set_ui_language(locale);
  return StoredUiLocale{std::move(locale), static_cast<std::uint64_t>(revision)};
}

bool ensure_management_ui_locale(const Database& database) {
  auto connection = database.open_connection();
  if (!connection) {
    return false;
  }
  auto statement = connection->prepare(kInsertDefault);
  const std::string document = json_to_text(UiLocaleDocument{std::string(kDefaultLocale)});
  return statement && statement->bind_text(1, kManagementUiSection) &&
         statement->bind_text(2, document) && statement->step();
}

std::expected<StoredUiLocale, UiLocaleWriteError>
update_management_ui_locale(const Database& database, const std::filesystem::path& data_root,
                            std::uint64_t expected, std::string_view locale,
                            std::string_view actor) {
  if (!ui_locale_installed(data_root, locale)) {
    return std::unexpected(UiLocaleWriteError::InvalidLocale);
  }
  constexpr auto kLargest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (expected >= kLargest) {
    return std::unexpected(UiLocaleWriteError::Unavailable);
  }
  auto write = begin_immediate_write(database);
  if (!write) {
    return std::unexpected(UiLocaleWriteError::Unavailable);
  }
  auto& [connection, transaction] = *write;
  const std::string document = json_to_text(UiLocaleDocument{std::string(locale)});
  auto updated = update_app_settings_section(*connection, kManagementUiSection, expected,
                                             expected + 1, document, actor);
  if (!updated) {
    return std::unexpected(UiLocaleWriteError::Unavailable);
  }
  if (*updated != 1) {
    return std::unexpected(UiLocaleWriteError::Conflict);
  }
  if (!transaction.commit()) {
    return std::unexpected(UiLocaleWriteError::Unavailable);
  }
  (void)set_ui_language(locale);
  return StoredUiLocale{std::string(locale), expected + 1};
}

} // namespace kestrum
