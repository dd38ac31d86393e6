#include "persistence/settings/side_section_store.hpp"

#include <utility>

namespace kestrum {

std::expected<std::optional<std::string>, SqliteError>
read_side_section_text(Connection& connection, std::string_view section) {
  return query_optional_text(connection, "SELECT json_value FROM app_settings WHERE section = ?1",
                             section);
}

bool is_json_object_text(std::string_view text) {
  auto parsed = JsonValue::from_json_text(text);
  return parsed && parsed->if_object() != nullptr;
}

std::expected<JsonValue::Object, SqliteError> read_side_section_object(Connection& connection,
                                                                       std::string_view section) {
  auto stored = read_side_section_text(connection, section);
  if (!stored) {
    return std::unexpected(std::move(stored.error()));
  }
  if (*stored) {
    auto parsed = JsonValue::from_json_text(**stored);
    if (parsed) {
      if (JsonValue::Object* object = parsed->if_object(); object != nullptr) {
        return std::move(*object);
      }
    }
  }
  return JsonValue::Object{};
}

std::expected<std::int64_t, SqliteError> upsert_settings_section(Connection& connection,
                                                                 std::string_view section,
                                                                 const JsonValue::Object& document,
                                                                 std::string_view updater) {
  return upsert_settings_section_text(connection, section, JsonValue(document).to_json_text(),
                                      updater);
}

std::expected<std::int64_t, SqliteError> upsert_settings_section_text(Connection& connection,
                                                                      std::string_view section,
                                                                      std::string_view text,
                                                                      std::string_view updater) {
  return execute_counted(
      connection,
      "INSERT INTO app_settings (section, revision, json_value, updated_at, updated_by) VALUES "
      "(?1, 1, ?2, strftime('%Y-%m-%dT%H:%M:%fZ', 'now'), ?3) ON CONFLICT(section) DO UPDATE SET "
      "revision = revision + 1, json_value = excluded.json_value, updated_at = "
      "excluded.updated_at, updated_by = excluded.updated_by",
      section, text, updater);
}

std::expected<std::int64_t, SqliteError>
write_side_section_key(Connection& connection, std::string_view section, std::string_view key,
                       JsonValue value, std::string_view updater) {
  auto document = read_side_section_object(connection, section);
  if (!document) {
    return std::unexpected(std::move(document.error()));
  }
  document->insert_or_assign(std::string(key), std::move(value));
  return upsert_settings_section(connection, section, *document, updater);
}

} // namespace kestrum
