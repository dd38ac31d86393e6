#pragma once

// normalize_runtime_document: the one reader of the three stored OpenNap settings
// sections ("open_nap_listeners", "open_nap_runtime", "server_identity"). It turns them
// into OpenNapSettings, the record built through the validated setters
// (runtime_settings_setters.hpp) from the base record, so a stored value is held to the
// rules of a new one. Nothing else interprets the stored documents.
//
// Every stored value ends in one of three ways:
//   - the load fails with InvalidStoredSettings: the state cannot be trusted (the
//     listener and runtime revisions differ or the identity revision is not 1, a
//     document cannot be read, the server id is not a non-nil UUID, an endpoint is not
//     an address literal with a non-zero port, the endpoint list is empty or repeats an
//     endpoint, the common password is not a hash with the current parameters);
//   - the load fails with InvalidSettings: a value breaks a setter's rule or an inline
//     bound (for instance maxConnectionsPerIp above 256);
//   - the value is replaced and one diagnostic line is written, in this order:
//       unregisteredLevel outside 0..1    -> User
//         "KESTRUM_SETTINGS_DEGRADED error_id=unregistered-level-out-of-range"
//       local2globalExternalAddress 0.0.0.0, private, loopback or link-local -> none
//         "OPENNAP_LOCAL2GLOBAL_DEGRADED error_id=invalid-stored-settings"
//       consent refused by validate_consent_settings -> the locale's default consent
//         "OPENNAP_CONSENT_DEGRADED error_id=invalid-stored-settings"
//       announcement refused -> off, 6 days, 1 delivery, "Announcement", stored body
//         "OPENNAP_ANNOUNCEMENT_DEGRADED error_id=invalid-stored-settings"
//       role labels refused -> the six defaults
//         "OPENNAP_ROLE_LABELS_DEGRADED error_id=invalid-stored-settings"
//       statsPushSecs outside 15..300 -> 60
//         "KESTRUM_SETTINGS_DEGRADED error_id=stats-push-out-of-range"
//       the five tuning documents -> their defaults (normalize_tuning_settings,
//         listener_settings.hpp, with its lines)
//       defaultBanTimeoutSecs outside 60..2147483647 -> 2678400
//         "KESTRUM_SETTINGS_DEGRADED error_id=default-ban-timeout-out-of-range"
//     The repair is made in the returned record only: nothing is written back, so the
//     line recurs on every load until the stored document is changed.
// Each failure names what it refused (OpenNapSettingsError::refused, which its display
// text ends with): InvalidSettings the key and value as the document writes them
// (`"maxSessions":0`, `"updateCheckEndpoint":"http://..."`, settings/refused_setting.hpp),
// InvalidStoredSettings the section and what of it (`open_nap_listeners: "endpoints"`, the
// JSON reader's text, the three revisions). So a start that stops on a stored value says
// which. Failures write nothing. A display name the display-name rule refuses is dropped
// silently (the record keeps ""); a protocol language name that is not one becomes "".
//
// Also read, besides the record's own members: "maxNewLoginsPerSecond" (times 60,
// 65535 when that does not fit 16 bits) in place of "maxNewLoginsPerMinute";
// "inviteAlias", else the first element of "inviteAliases" ("" for an empty list), else
// "forceInviteCommand", else the locale's default word, as the force-invite command;
// "allowShare" false pauses the share search. "transferRequestBlockMethod" is always
// read as block. The retired keys and "announcementSenderKey" are not carried.
//
// The side values of the record (`side`) keep their defaults: the loaders fill them.
//
// Pure apart from the diagnostic lines: no database access, no shared state. It runs on
// the blocking-work pool inside the callers' transactions.

#include <expected>
#include <optional>
#include <string_view>

#include "persistence/settings/open_nap_settings_error.hpp"
#include "persistence/settings/settings_sections.hpp"
#include "settings/open_nap_runtime_settings.hpp"

namespace kestrum {

// The three stored sections, as read_settings_section gives them.
[[nodiscard]] std::expected<OpenNapSettings, OpenNapSettingsError>
normalize_runtime_document(const StoredSettingsSection& listeners,
                           const StoredSettingsSection& runtime,
                           const StoredSettingsSection& identity);

// A server id in any of the standard UUID text forms: 32 hexadecimal digits, the
// hyphenated 8-4-4-4-12 form, that form in braces, or "urn:uuid:" and that form (digits
// and the URN prefix in either case). None for other texts and for the nil UUID.
[[nodiscard]] std::optional<ServerId> parse_server_id(std::string_view text);

} // namespace kestrum
