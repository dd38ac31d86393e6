/*
 * Derives lower-case name keys from the labels and uses them both to judge a label set and to list
 * the names it reserves. The setter refuses a repeated key, whereas the reserved list merges
 * repeats.
 */
#include "settings/role_labels.hpp"

#include <algorithm>
#include <utility>

#include "encoding/unicode_case.hpp"
#include "encoding/utf8.hpp"

namespace kestrum {
namespace {

void add_key_once(std::vector<std::string>& keys, std::string key) {
  if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
    keys.push_back(std::move(key));
  }
}

} // namespace

std::vector<std::string> role_reserved_keys(const RoleDisplayNames& labels) {
  std::vector<std::string> keys;
  for (const std::string_view label : RoleDisplayNames::kDefaultLabels) {
    add_key_once(keys, encoding::unicode_lowercase(label));
  }
  // Labels left at their defaults add nothing here; six entirely new ones bring the list to 12
  // keys.
  for (const std::string& label : labels.labels) {
    add_key_once(keys, encoding::unicode_lowercase(label));
  }
  return keys;
}

std::expected<OpenNapRuntimeSettings, OpenNapSettingsError>
apply_role_display_names(OpenNapRuntimeSettings settings, RoleDisplayNames labels) {
  std::vector<std::string> keys;
  // `keys` holds only the earlier labels of this set, so "Gold" and "GOLD" collide, while a label
  // equal to another level's default passes if that level has been renamed.
  for (const std::string& label : labels.labels) {
    std::string key = encoding::unicode_lowercase(label);
    if (label.empty() || !encoding::is_printable_utf8(label) ||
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
  // Taken by non-const reference so that each key can be moved out of the temporary list. A
  // console name equal to a level key stays listed under both sources.
  for (std::string& key : role_reserved_keys(settings.role_display_names)) {
    entries.push_back({"level-names", std::move(key)});
  }
  return entries;
}

} // namespace kestrum
