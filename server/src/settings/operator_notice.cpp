/*
 * Moves one flag between its stored section, the value a start begins with and a settings apply,
 * and maps the notice bytes to their names. Reading and saving return typed errors. The two
 * callers on top of them decide what an error means: the start-up load falls back to true, while
 * the apply step fails the whole apply. Saving reads the stored object, changes one key and writes
 * it back, so it relies on the caller's transaction to keep other writers out between the two
 * statements. Nothing here touches a live flag that already exists; after a save, the caller has
 * to set it.
 */
#include "settings/operator_notice.hpp"

#include <utility>

#include "core/diagnostic_line.hpp"
#include "json/json_codec.hpp"
#include "json/json_value.hpp"
#include "persistence/names/printable_text.hpp"
#include "persistence/settings/side_section_store.hpp"

namespace kestrum {
namespace {

using NoticeErrorKind = OperatorNoticeSettingsError::Kind;

// Leaves `storage` and `sqlite` default-constructed, so a caller that passes a wrapping kind must
// fill the matching member itself, as the start-up load does for Storage.
OperatorNoticeSettingsError of_kind(NoticeErrorKind kind) {
  OperatorNoticeSettingsError error;
  error.kind = kind;
  return error;
}

OperatorNoticeSettingsError sqlite_failure(SqliteError sqlite) {
  OperatorNoticeSettingsError error;
  error.kind = NoticeErrorKind::Sqlite;
  error.sqlite = std::move(sqlite);
  return error;
}

} // namespace

// The index is not checked, so `kind` must be a real enumerator; a byte from storage goes through
// notice_kind_from_index first. The word table must keep the order of the enumerators: BanAdd has
// index 9 and reads the tenth word, "banAdd".
std::string_view notice_kind_name(NoticeKind kind) noexcept {
  return JsonWords<NoticeKind>::words[static_cast<std::size_t>(kind)];
}

std::string_view notice_field_name(NoticeField field) noexcept {
  return JsonWords<NoticeField>::words[static_cast<std::size_t>(field)];
}

std::optional<NoticeKind> notice_kind_from_index(std::uint8_t index) noexcept {
  // The word table sets the limit: with 63 words, 62 (LinkAnswering) is the last index accepted
  // and 63 gives none.
  if (index >= JsonWords<NoticeKind>::words.size()) {
    return std::nullopt;
  }
  return static_cast<NoticeKind>(index);
}

std::optional<NoticeField> notice_field_from_index(std::uint8_t index) noexcept {
  if (index >= JsonWords<NoticeField>::words.size()) {
    return std::nullopt;
  }
  return static_cast<NoticeField>(index);
}

const JsonDocumentType<StoredOperatorNoticeSettings>& StoredOperatorNoticeSettings::json_type() {
  using D = StoredOperatorNoticeSettings;
  // Built on the first call and shared afterwards; the language makes this initialisation
  // thread-safe.
  static const JsonDocumentType<D> type(
      "StoredOperatorNoticeSettings", JsonUnknownKeys::Skip,
      {
          json_field<&D::wallop_server_bans>("wallopServerBans").defaulted(),
      });
  return type;
}

std::string error_text(const OperatorNoticeSettingsError& error) {
  switch (error.kind) {
  case NoticeErrorKind::InvalidDocument:
    return "operator notice settings document is invalid";
  case NoticeErrorKind::InvalidUpdater:
    return "operator notice settings updater is invalid";
  case NoticeErrorKind::Storage:
    return error_text(error.storage);
  case NoticeErrorKind::Sqlite:
    return error_text(error.sqlite);
  }
  // Reached only when `kind` holds a value outside the enumeration, since every enumerator returns
  // above.
  return "operator notice settings error";
}

std::string error_debug(const OperatorNoticeSettingsError& error) {
  switch (error.kind) {
  case NoticeErrorKind::InvalidDocument:
    return "InvalidDocument";
  case NoticeErrorKind::InvalidUpdater:
    return "InvalidUpdater";
  case NoticeErrorKind::Storage:
    return "Storage(" + error_debug(error.storage) + ")";
  case NoticeErrorKind::Sqlite:
    return "Sqlite(" + error_debug(error.sqlite) + ")";
  }
  return "Unknown";
}

std::expected<bool, OperatorNoticeSettingsError>
read_operator_notice_settings(Connection& connection) {
  auto stored = read_side_section_text(connection, kOperatorNoticesSection);
  if (!stored) {
    return std::unexpected(sqlite_failure(std::move(stored.error())));
  }
  // Two layers are unwrapped here: the outer one says whether the statement worked, the inner one
  // whether there is a text. A missing text is no error and takes the default from the struct.
  if (!*stored) {
    return StoredOperatorNoticeSettings{}.wallop_server_bans;
  }
  // Checked before the typed decoding, so an array or a bare value is refused whatever the decoder
  // itself would accept.
  if (!is_json_object_text(**stored)) {
    return std::unexpected(of_kind(NoticeErrorKind::InvalidDocument));
  }
  auto document = json_from_text<StoredOperatorNoticeSettings>(**stored);
  if (!document) {
    return std::unexpected(of_kind(NoticeErrorKind::InvalidDocument));
  }
  return document->wallop_server_bans;
}

std::shared_ptr<OperatorNoticeSettings> load_operator_notice_settings(const Database& database) {
  std::expected<bool, OperatorNoticeSettingsError> flag;
  // `connection` stays in scope in the else branch, which is how its error can be moved out there.
  // Both branches assign `flag`, whose initial value is false and must not reach the caller.
  if (auto connection = database.open_connection(); connection) {
    flag = read_operator_notice_settings(*connection);
  } else {
    OperatorNoticeSettingsError error = of_kind(NoticeErrorKind::Storage);
    error.storage = std::move(connection.error());
    flag = std::unexpected(std::move(error));
  }
  if (!flag) {
    DiagnosticLine("KESTRUM_OPERATOR_NOTICE_SETTINGS_DEGRADED")
        .field("error", error_text(flag.error()))
        .emit();
    // This literal repeats the default of StoredOperatorNoticeSettings; the two have to change
    // together.
    return std::make_shared<OperatorNoticeSettings>(true);
  }
  return std::make_shared<OperatorNoticeSettings>(*flag);
}

std::expected<void, OperatorNoticeSettingsError>
save_operator_notice_settings(Connection& connection, bool wallop_server_bans,
                              std::string_view actor) {
  if (!validate_printable_text(actor)) {
    return std::unexpected(of_kind(NoticeErrorKind::InvalidUpdater));
  }
  auto stored = read_side_section_text(connection, kOperatorNoticesSection);
  if (!stored) {
    return std::unexpected(sqlite_failure(std::move(stored.error())));
  }
  JsonValue::Object document;
  // Parsed as a generic value because the typed document skips unknown keys and would lose them on
  // writing. Only the object form is required here, so {"wallopServerBans":null}, which the reader
  // refuses, is repaired by a save.
  if (*stored) {
    auto parsed = JsonValue::from_json_text(**stored);
    if (!parsed || parsed->if_object() == nullptr) {
      return std::unexpected(of_kind(NoticeErrorKind::InvalidDocument));
    }
    document = std::move(*parsed->if_object());
  }
  document.insert_or_assign("wallopServerBans", JsonValue(wallop_server_bans));
  if (auto written = upsert_settings_section(connection, kOperatorNoticesSection, document, actor);
      !written) {
    return std::unexpected(sqlite_failure(std::move(written.error())));
  }
  return {};
}

std::expected<void, OpenNapSettingsError> apply_operator_notice_settings(Connection& connection,
                                                                         bool wallop_server_bans,
                                                                         std::string_view actor) {
  auto saved = save_operator_notice_settings(connection, wallop_server_bans, actor);
  // Each kind of failure, a bad actor included, becomes the same InvalidStoredSettings, so the
  // diagnostic line is the only place where the cause survives.
  if (!saved) {
    DiagnosticLine("KESTRUM_OPERATOR_NOTICE_SETTINGS_DEGRADED save")
        .field("error", error_text(saved.error()))
        .emit();
    return std::unexpected(
        OpenNapSettingsError::of(OpenNapSettingsError::Kind::InvalidStoredSettings));
  }
  return {};
}

} // namespace kestrum
