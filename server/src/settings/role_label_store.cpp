/*
 * Keeps the names reserved by the role labels apart from the names of registered users. One key
 * lookup serves the check of a whole label set, and the load-time step turns a collision found by
 * that check into the default labels. That replacement happens only in the settings in memory; the
 * stored document follows when the caller passes the result to persist_role_labels.
 */
#include "settings/role_label_store.hpp"

#include <string>
#include <utility>

#include "core/diagnostic_line.hpp"
#include "json/json_text_writer.hpp"
#include "persistence/settings/settings_sections.hpp"
#include "settings/role_labels.hpp"

namespace kestrum {
namespace {

// EXISTS yields one row, 0 or 1, even when no user matches. The key is compared as given, so it
// must already be in name-key form.
constexpr std::string_view kPresentUserWithKey =
    "SELECT EXISTS(SELECT 1 FROM users JOIN registration_presence ON "
    "registration_presence.user_id = users.id WHERE users.username_key = ?1 AND "
    "registration_presence.present = 1)";

// json() makes the bound texts go in as arrays; without it json_set would store each as one quoted
// string. One statement sets both keys, so labels and reserved keys cannot be stored out of step.
constexpr std::string_view kPersistRoleLabels =
    "UPDATE app_settings SET json_value = json_set(json_value, '$.roleDisplayNames', json(?1), "
    "'$.roleReservedKeys', json(?2)) WHERE section = ?3";

// A length above 1 means an element already follows the bracket, even an empty text, which is
// written as two quotes. No texts give [].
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
    // InvalidSettings is how the check reports a collision. Other kinds must pass through, or a
    // failed statement would silently reset the labels. The defaults are not checked again,
    // because their keys are reserved under any labels.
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
