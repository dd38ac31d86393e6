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
// The label rules and the key lists are pure. The three database steps run on the
// caller's connection inside the caller's transaction (they neither begin nor end one)
// and keep no state; they block and belong on the blocking-work pool.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "persistence/open_nap_settings_error.hpp"
#include "persistence/sqlite.hpp"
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

// Whether a present registered user holds the name key `key` (a user whose registration
// is not present never counts); a failing statement is Persistence.
[[nodiscard]] std::expected<bool, OpenNapSettingsError> name_key_held(Connection& connection,
                                                                      std::string_view key);

// Checks each reserved key of `labels` in order against the present registered users:
// the first key a present user holds is InvalidSettings (a user whose registration is
// not present never counts); a failing statement is Persistence.
[[nodiscard]] std::expected<void, OpenNapSettingsError>
verify_reserved_names(Connection& connection, const RoleDisplayNames& labels);

// The load-time form of the same check: when a present user holds a reserved key of the
// loaded labels, writes "OPENNAP_ROLE_LABELS_DEGRADED error_id=reserved-name-collision"
// and answers the settings with the default labels; otherwise the settings unchanged.
// A Persistence error is returned.
[[nodiscard]] std::expected<OpenNapSettings, OpenNapSettingsError>
resolve_role_label_collisions(Connection& connection, OpenNapSettings settings);

// Rewrites "roleDisplayNames" and "roleReservedKeys" of the stored "open_nap_runtime"
// document to the labels of `settings` and their reserved keys, in place, leaving the
// section's revision, `updated_at` and `updated_by` as they are. A failing statement is
// Persistence; with no runtime section nothing changes.
[[nodiscard]] std::expected<void, OpenNapSettingsError>
persist_role_labels(Connection& connection, const OpenNapSettings& settings);

} // namespace kestrum
