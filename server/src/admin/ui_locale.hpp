#pragma once

// The stored language of the administration page (settings section "management_ui",
// UiLocaleDocument): read and made the process's UI language, and the default row
// written once at start.
//
// load_management_ui_locale, in order: opens a connection (StoreUnavailable); reads
// the section's revision and document (no row: NotStored; else QueryFailed); a
// negative revision is InvalidRevision; the document must read as UiLocaleDocument
// (InvalidDocument); "ja" and "en" are taken as they are, any other locale must be well
// formed (InvalidLocale) and is replaced by "en" unless an installed UI language file
// of that name loads. The result becomes the active UI language (set_ui_language).
// Every failure changes nothing. Blocks on the database: callers run it on the pool.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "persistence/database/database.hpp"

namespace kestrum {

enum class UiLocaleReadError : std::uint8_t {
  NotStored,
  InvalidLocale,
  InvalidRevision,
  StoreUnavailable,
  QueryFailed,
  InvalidDocument,
};

[[nodiscard]] std::string_view error_debug(UiLocaleReadError error) noexcept;

struct StoredUiLocale {
  std::string locale;
  std::uint64_t revision = 0;

  friend bool operator==(const StoredUiLocale&, const StoredUiLocale&) = default;
};

// `data_root` holds the installed UI language files.
[[nodiscard]] std::expected<StoredUiLocale, UiLocaleReadError>
load_management_ui_locale(const Database& database, const std::filesystem::path& data_root);

// Inserts "management_ui" with revision 1 and {"locale":"ja"} (updater
// "management-ui-default") when the section is missing; an existing row is left as it
// is. False when the database could not be written.
bool ensure_management_ui_locale(const Database& database);

enum class UiLocaleWriteError : std::uint8_t { InvalidLocale, Conflict, Unavailable };

// Stores `locale` as revision `expected` + 1 by `actor`, only while the stored revision is
// still `expected`, and makes it the active UI language. InvalidLocale, with nothing
// opened, unless it is exactly "ja", "en" or an installed language file's name
// (list_ui_language_files, read again now); Conflict for another stored revision or no
// row; Unavailable when the store fails or the revision cannot grow.
[[nodiscard]] std::expected<StoredUiLocale, UiLocaleWriteError>
update_management_ui_locale(const Database& database, const std::filesystem::path& data_root,
                            std::uint64_t expected, std::string_view locale, std::string_view actor);

} // namespace kestrum
