#pragma once

// Role labels: the display names of the six user levels (RoleDisplayNames,
// open_nap_settings.hpp), which labels are acceptable, which user names they reserve,
// and what happens when a present registered user already holds one of those names.
//
// Name key: the lower-case form of a text with every character replaced by its full
// Unicode lower-case mapping (encoding::unicode_lowercase), the form of
// `users.username_key`, so keys compare with registered users directly.
//
// Reserved keys of a label set: the keys of the six default labels, then the keys of the
// six current labels, each key kept at its first occurrence only. The defaults stay
// reserved whatever the current labels are, so renaming Elite to "Gold" reserves "gold"
// as a seventh key. They are stored beside the labels in the runtime document
// ("roleReservedKeys").
//
// The label rules and the key lists are pure; the steps that read or write the database
// are in role_label_store.hpp.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "persistence/settings/open_nap_settings_error.hpp"
#include "settings/open_nap_runtime_settings.hpp"

namespace kestrum {

// The reserved keys of `labels`, in the order above.
[[nodiscard]] std::vector<std::string> role_reserved_keys(const RoleDisplayNames& labels);

// The setter of the labels: each label, in level order, must be non-empty, hold no
// character below U+0020 or from U+007F to U+009F, and have a name key that no earlier
// label has. Labels are not trimmed and have no length limit. InvalidSettings otherwise.
[[nodiscard]] std::expected<OpenNapRuntimeSettings, OpenNapSettingsError>
apply_role_display_names(OpenNapRuntimeSettings settings, RoleDisplayNames labels);

// A name the import may not give an account, and why.
struct ReservedNameEntry {
  std::string_view source; // "console-username" or "level-names"
  std::string key;         // a name key

  friend bool operator==(const ReservedNameEntry&, const ReservedNameEntry&) = default;
};

// The console user name's key ("console-username"), then each reserved key of the
// labels ("level-names"), in order.
[[nodiscard]] std::vector<ReservedNameEntry>
reserved_name_entries(const OpenNapRuntimeSettings& settings);

} // namespace kestrum
