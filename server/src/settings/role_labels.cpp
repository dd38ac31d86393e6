#include "settings/role_labels.hpp"

#include <algorithm>
#include <utility>

#include "core/diagnostic_line.hpp"
#include "encoding/unicode_case.hpp"
#include "json/json_text_writer.hpp"
#include "persistence/printable_text.hpp"
#include "persistence/settings_sections.hpp"

namespace kestrum {
namespace {

constexpr std::string_view kPresentUserWithKey =
    "SELECT EXISTS(SELECT 1 FROM users JOIN registration_presence ON "
    "registration_presence.user_id = users.id WHERE users.username_key = ?1 AND "
    "registration_presence.present = 1)";

constexpr std::string_view kPersistRoleLabels =
    "UPDATE app_settings SET json_value = json_set(json_value, '$.roleDisplayNames', json(?1), "
    "'$.roleReservedKeys', json(?2)) WHERE section = ?3";

void add_key_once(std::vector<std::string>& keys, std::string key) {
  if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
    keys.push_back(std::move(key));
  }
}

template <class Texts>
[[nodiscard]] std::string json_string_array(const Texts& texts) {
  std::string out = "[";
  for (const auto& text : texts) {
    if (out.size() > 1) {
      out += ',';
    }
    append_json_string(out, text);
  }
  out += ']';
  return out;
}

} // namespace

std::vector<std::string> role_reserved_keys(const RoleDisplayNames& labels) {
  std::vector<std::string> keys;
  for (const std::string_view label : RoleDisplayNames::kDefaultLabels) {
    add_key_once(keys, encoding::unicode_lowercase(label));
  }
  for (const std::string& label : labels.labels) {
    add_key_once(keys, encoding::unicode_lowercase(label));
  }
  return keys;
}

std::expected<OpenNapRuntimeSettings, OpenNapSettingsError>
apply_role_display_names(OpenNapRuntimeSettings settings, RoleDisplayNames labels) {
  std::vector<std::string> keys;
  for (const std::string& label : labels.labels) {
    std::string key = encoding::unicode_lowercase(label);
    if (label.empty() || !has_only_printable_characters(label) ||
        std::find(keys.begin(), keys.end(), key) != keys.end()) {
      return std::unexpected(OpenNapSettingsError::of(OpenNapSettingsError::Kind::InvalidSettings));
    }
    keys.push_back(std::move(key));
  }
  settings.role_display_names = std::move(labels);
  return settings;
}

std::vector<ReservedNameEntry> reserved_name_entries(const OpenNapRuntimeSettings& settings) {
  std::vector<ReservedNameEntry> entries;
  entries.push_back({"console-username", encoding::unicode_lowercase(settings.console_username)});
  for (std::string& key : role_reserved_keys(settings.role_display_names)) {
    entries.push_back({"level-names", std::move(key)});
  }
  return entries;
}

std::expected<bool, OpenNapSettingsError> name_key_held(Connection& connection,
                                                        std::string_view key) {
  auto held = query_int64(connection, kPresentUserWithKey, key);
  if (!held) {
    return std::unexpected(std::move(held.error()));
  }
  return *held != 0;
}

std::expected<void, OpenNapSettingsError> verify_reserved_names(Connection& connection,
                                                                const RoleDisplayNames& labels) {
  for (const std::string& key : role_reserved_keys(labels)) {
    auto held = name_key_held(connection, key);
    if (!held) {
      return std::unexpected(std::move(held.error()));
    }
    if (*held) {
      return std::unexpected(OpenNapSettingsError::of(OpenNapSettingsError::Kind::InvalidSettings));
    }
  }
  return {};
}

std::expected<OpenNapSettings, OpenNapSettingsError>
resolve_role_label_collisions(Connection& connection, OpenNapSettings settings) {
  auto verified = verify_reserved_names(connection, settings.runtime.role_display_names);
  if (!verified) {
    if (verified.error().kind != OpenNapSettingsError::Kind::InvalidSettings) {
      return std::unexpected(std::move(verified.error()));
    }
    DiagnosticLine("OPENNAP_ROLE_LABELS_DEGRADED").field("error_id", "reserved-name-collision").emit();
    settings.runtime.role_display_names =
        RoleDisplayNames::from_labels(RoleDisplayNames::kDefaultLabels);
  }
  return settings;
}

std::expected<void, OpenNapSettingsError> persist_role_labels(Connection& connection,
                                                              const OpenNapSettings& settings) {
  const RoleDisplayNames& labels = settings.runtime.role_display_names;
  auto updated = execute(connection, kPersistRoleLabels, json_string_array(labels.labels),
                         json_string_array(role_reserved_keys(labels)), kRuntimeSection);
  if (!updated) {
    return std::unexpected(std::move(updated.error()));
  }
  return {};
}

} // namespace kestrum
