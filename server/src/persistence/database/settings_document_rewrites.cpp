#include "persistence/database/settings_document_rewrites.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "documents/point_settings.hpp"
#include "encoding/unicode_case.hpp"
#include "encoding/utf8.hpp"
#include "json/json_value.hpp"
#include "persistence/database/runtime_document_migrations.hpp"
#include "persistence/points/point_store.hpp"

namespace kestrum {
namespace {

SettingsRewrite run_bound(Connection& connection, std::string_view sql, std::string_view first,
                          std::string_view second) {
  return execute(connection, sql, first, second);
}

// Reads the runtime document, passes it through `rewrite` (text -> optional text) and
// writes the result back. No row: nothing to do. An unusable text: InvalidSchema.
template <class Rewrite>
SettingsRewrite rewrite_runtime_document(Connection& connection, Rewrite rewrite) {
  auto stored = read_runtime_document_text(connection);
  if (!stored) {
    return std::unexpected(std::move(stored.error()));
  }
  if (!stored->has_value()) {
    return {};
  }
  std::optional<std::string> rewritten = rewrite(**stored);
  if (!rewritten) {
    return std::unexpected(AccountStoreError::invalid_schema());
  }
  return write_runtime_document_text(connection, *rewritten);
}

// The generic tree of the stored runtime document, for the rewrites that keep every
// member; none when there is no row.
std::expected<std::optional<JsonValue>, AccountStoreError>
read_runtime_document_tree(Connection& connection) {
  auto stored = read_runtime_document_text(connection);
  if (!stored) {
    return std::unexpected(std::move(stored.error()));
  }
  if (!stored->has_value()) {
    return std::optional<JsonValue>{};
  }
  auto tree = JsonValue::from_json_text(**stored);
  if (!tree) {
    return std::unexpected(AccountStoreError::invalid_schema());
  }
  return std::move(*tree);
}

// Hands the top-level object of the stored runtime document (null when the document is
// not an object) to `edit`, which answers whether it changed the object, and writes the
// tree back when it did. No row: nothing to do.
template <class Edit>
SettingsRewrite edit_runtime_document_object(Connection& connection, Edit edit) {
  auto tree = read_runtime_document_tree(connection);
  if (!tree) {
    return std::unexpected(std::move(tree.error()));
  }
  if (!tree->has_value()) {
    return {};
  }
  std::expected<bool, AccountStoreError> edited = edit((*tree)->if_object());
  if (!edited) {
    return std::unexpected(std::move(edited.error()));
  }
  if (!*edited) {
    return {};
  }
  return write_runtime_document_text(connection, (*tree)->to_json_text());
}

} // namespace

std::expected<std::optional<std::string>, AccountStoreError>
read_runtime_document_text(Connection& connection) {
  return query_optional_text(
      connection, "SELECT json_value FROM app_settings WHERE section = 'open_nap_runtime'");
}

SettingsRewrite write_runtime_document_text(Connection& connection, std::string_view text) {
  return execute(connection,
                 "UPDATE app_settings SET json_value = ?1 WHERE section = 'open_nap_runtime'", text);
}

std::expected<std::optional<std::string>, AccountStoreError>
read_settings_section_text(Connection& connection, std::string_view section) {
  return query_optional_text(connection, "SELECT json_value FROM app_settings WHERE section = ?1",
                             section);
}

SettingsRewrite insert_log_output_section(Connection& connection) {
  if (auto ran = connection.exec(
          "INSERT INTO app_settings (section, revision, json_value, updated_at, updated_by) "
          "VALUES ('log_output', 1, "
          "'{\"loginLogout\":true,\"searchRequests\":true,\"fileTransfers\":true}', "
          "strftime('%Y-%m-%dT%H:%M:%fZ', 'now'), 'migration-v11')");
      !ran) {
    return std::unexpected(std::move(ran.error()));
  }
  return {};
}

SettingsRewrite insert_points_section(Connection& connection) {
  return run_bound(connection,
                   "INSERT INTO app_settings (section, revision, json_value, updated_at, "
                   "updated_by) VALUES (?1, 1, ?2, strftime('%Y-%m-%dT%H:%M:%fZ', 'now'), "
                   "'migration-v20')",
                   "points", kDefaultPointSettingsDocument);
}

SettingsRewrite upgrade_runtime_document_v3(Connection& connection) {
  return rewrite_runtime_document(connection, migrate_runtime_locale);
}

SettingsRewrite upgrade_runtime_document_v7(Connection& connection) {
  return rewrite_runtime_document(connection, migrate_runtime_full_document);
}

SettingsRewrite remove_obsolete_runtime_keys(Connection& connection) {
  return rewrite_runtime_document(connection, migrate_runtime_document);
}

std::expected<std::optional<MaxSessionsClamp>, AccountStoreError>
clamp_runtime_max_sessions(Connection& connection) {
  std::optional<MaxSessionsClamp> clamp;
  auto rewritten = rewrite_runtime_document(
      connection, [&clamp](std::string_view stored) -> std::optional<std::string> {
        auto migrated = migrate_runtime_max_sessions(stored);
        if (!migrated) {
          return std::nullopt;
        }
        if (migrated->clamped) {
          clamp = MaxSessionsClamp{migrated->previous, kRuntimeMaxSessionsCeiling};
        }
        return std::move(migrated->text);
      });
  if (!rewritten) {
    return std::unexpected(std::move(rewritten.error()));
  }
  return clamp;
}

SettingsRewrite add_announcement_sender_key(Connection& connection) {
  return edit_runtime_document_object(
      connection, [](JsonValue::Object* document) -> std::expected<bool, AccountStoreError> {
        if (document == nullptr) {
          return false;
        }
        auto sender = document->find("announcementSender");
        if (sender == document->end() || sender->second.if_string() == nullptr) {
          return false;
        }
        std::string key = reserved_name_key(*sender->second.if_string());
        document->insert_or_assign("announcementSenderKey", JsonValue(std::move(key)));
        return true;
      });
}

SettingsRewrite add_role_reserved_keys(Connection& connection) {
  return edit_runtime_document_object(
      connection, [](JsonValue::Object* document) -> std::expected<bool, AccountStoreError> {
        if (document == nullptr) {
          return std::unexpected(AccountStoreError::invalid_schema());
        }
        std::vector<std::string> keys;
        const auto add = [&keys](std::string_view name) {
          std::string key = reserved_name_key(name);
          if (std::ranges::find(keys, key) == keys.end()) {
            keys.push_back(std::move(key));
          }
        };
        for (std::string_view label : {"Leech", "User", "Moderator", "Admin", "Elite", "Console"}) {
          add(label);
        }
        if (auto names = document->find("roleDisplayNames"); names != document->end()) {
          if (const JsonValue::Array* array = names->second.if_array()) {
            for (const JsonValue& element : *array) {
              if (const std::string* name = element.if_string()) {
                add(*name);
              }
            }
          }
        }
        JsonValue::Array reserved;
        reserved.reserve(keys.size());
        for (std::string& key : keys) {
          reserved.emplace_back(std::move(key));
        }
        document->insert_or_assign("roleReservedKeys", JsonValue(std::move(reserved)));
        return true;
      });
}

SettingsRewrite complete_points_negative_limit(Connection& connection) {
  auto stored = read_settings_section_text(connection, "points");
  if (!stored) {
    return std::unexpected(std::move(stored.error()));
  }
  if (!stored->has_value()) {
    return {};
  }
  std::optional<std::string> rewritten = upgrade_point_settings_negative_limit(**stored);
  if (!rewritten) {
    return std::unexpected(AccountStoreError::invalid_schema());
  }
  return run_bound(connection, "UPDATE app_settings SET json_value = ?1 WHERE section = ?2",
                   *rewritten, "points");
}

std::string reserved_name_key(std::string_view name) {
  // The per-code-point fold every name key uses.
  return encoding::unicode_lowercase(name);
}

} // namespace kestrum
