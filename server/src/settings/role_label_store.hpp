#pragma once

// The database steps of the role labels (role_labels.hpp holds the label rules). They run
// on the caller's connection inside the caller's transaction (they neither begin nor end
// one) and keep no state; they block and belong on the blocking-work pool.

#include <expected>
#include <string_view>

#include "persistence/settings/open_nap_settings_error.hpp"
#include "persistence/sqlite/sqlite.hpp"
#include "settings/open_nap_runtime_settings.hpp"

namespace kestrum {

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
