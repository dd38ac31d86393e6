#pragma once

// The validated setters of the OpenNap runtime settings, the base record they start
// from, the settings of a new installation and the server-name check.
//
// OpenNapRuntimeSettings is never changed member by member. Each setter takes a record
// (consumed) and the new value of one settings area, checks the new value, and answers
// the changed record, or a rejection and no record: callers keep working from their own
// copy of the previous record, and no half-changed record ever reaches them. The same
// setters serve the normalisation of the stored documents, the administration API and
// the import, so a stored value is held to exactly the rules of a new one.
//
// Rejections are OpenNapSettingsError InvalidSettings; the reasons of the checks this
// file delegates to (the user-name rule, the client block rules, the force-enter rules)
// are dropped. The one exception is apply_login_settings, which passes the password
// hasher's own error on unchanged (Persistence(PasswordHash)). Setters never log.
//
// The user-name rule is validate_user_name (login_names.hpp), in its two-byte mode while
// the record's allow_two_byte_username is on and its ASCII mode otherwise.
//
// Everything here is pure and thread-safe, except that apply_login_settings hashes a new
// password with Argon2id (slow and memory-hungry: run it on the blocking-work pool) and
// default_open_nap_settings draws a random UUID.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/user_level.hpp"
#include "documents/client_block_rules.hpp"
#include "documents/force_enter_settings.hpp"
#include "persistence/settings/open_nap_settings_error.hpp"
#include "settings/open_nap_runtime_settings.hpp"
#include "settings/vwb_backup.hpp"

namespace kestrum {

using RuntimeSettingsResult = std::expected<OpenNapRuntimeSettings, OpenNapSettingsError>;

// --- The server-name check.

// The outcome of check_server_name; callers take everything but Accepted as a refusal.
enum class ServerNameCheck : std::uint8_t {
  Accepted,
  Empty,            // ""
  ControlCharacter, // a character below U+0020 or from U+007F to U+009F (or bad UTF-8)
  Quote,            // a double quote
  NotCp932,         // a character strict CP932 cannot carry
  FramesTooLarge,   // the login welcome frames cannot be built within `max_payload`
};

// The first of the refusals above that `name` (taken as it is, untrimmed) meets, in that
// order. The frame test builds the login acknowledgement and welcome lines
// (login_welcome.hpp) with the name as both server names, in both session encodings,
// so the greeting can be sent to every client.
[[nodiscard]] ServerNameCheck check_server_name(std::string_view name, std::uint64_t max_payload);

// --- The base record.

// What the base record is built from.
struct RuntimeSettingsCore {
  ListenerPlan listeners;
  std::uint64_t max_sessions = 0;
  std::uint64_t max_payload = 0;
  SettingsDuration login_timeout;
  std::string server_fqdn;
  ProtocolLocale protocol_locale = ProtocolLocale::Japanese;
  bool allow_unregistered = false;
  std::optional<std::string> common_password; // a PHC text, not checked here
  UserLevel unregistered_level = UserLevel::User;
};

// A complete record: the core values, and for every other member its base value, with
// the consent settings and the force-invite command of the locale's catalogue texts
// (the first white-space separated word of text 152: "招待" in Japanese, "" in English)
// and the retained common password a copy of the one in force. Refused, in this order:
// max_payload or max_sessions outside 1..65535, a zero login timeout, a server name for
// which the welcome frames cannot be built within max_payload (only that test of
// check_server_name: a stored name is not held to the rules of a new one), an
// unregistered level above User.
[[nodiscard]] RuntimeSettingsResult new_runtime_settings(RuntimeSettingsCore core);

// The settings of a new installation for the server name `server_name`: one endpoint
// 0.0.0.0:8888, 1000 sessions, payloads up to 65535 bytes, a 60 s login timeout,
// Japanese, unregistered users refused (their level User), no common password, and the
// console user name "Console-" with 8 lower-case hexadecimal digits of a random UUID.
// Refused like new_runtime_settings; a failing random source is
// Persistence(Encryption).
[[nodiscard]] RuntimeSettingsResult default_open_nap_settings(std::string_view server_name);

// --- Setters. Each answers the record with only the members named changed.

// Endpoints, extra endpoints, max_sessions and login_timeout. max_sessions 1..65535,
// the timeout not zero, and the endpoints a list the loaders accept again: not empty,
// no port 0, no endpoint twice (the extra endpoints are not stored and not checked).
[[nodiscard]] RuntimeSettingsResult apply_listener_ports(OpenNapRuntimeSettings settings,
                                                         ListenerPlan listeners,
                                                         std::uint64_t max_sessions,
                                                         SettingsDuration login_timeout);

// server_fqdn: `name` trimmed of white space, then check_server_name must accept it.
[[nodiscard]] RuntimeSettingsResult apply_server_fqdn(OpenNapRuntimeSettings settings,
                                                      std::string_view name);

// console_username, under the user-name rule.
[[nodiscard]] RuntimeSettingsResult apply_console_username(OpenNapRuntimeSettings settings,
                                                           std::string_view name);

// allow_unregistered, unregistered_level and the common password, in this order:
//   1. a level above User is refused;
//   2. a non-empty `new_password` (at most 1024 bytes, no byte below 0x20, no 0x7F) is
//      hashed with hash_password and becomes the retained hash; without one, a password
//      in force is copied to the retained hash;
//   3. `common_password_on`: the retained hash (there must be one) is put in force;
//      off: none is in force, the retained hash stays for switching it on again.
// The hasher's failure is returned unchanged; a hash without the current parameters is
// InvalidSettings.
[[nodiscard]] RuntimeSettingsResult
apply_login_settings(OpenNapRuntimeSettings settings, bool allow_unregistered,
                     UserLevel unregistered_level, bool common_password_on,
                     std::optional<std::string_view> new_password);

// login_notice_enabled, login_message_sender (the user-name rule) and login_notice_body.
[[nodiscard]] RuntimeSettingsResult apply_login_notice(OpenNapRuntimeSettings settings,
                                                       bool enabled, std::string_view sender,
                                                       std::string_view body);

// The five announcement members (not the revision): interval and deliveries not zero,
// the sender under the user-name rule.
[[nodiscard]] RuntimeSettingsResult
apply_announcement_settings(OpenNapRuntimeSettings settings, bool enabled,
                            std::uint16_t interval_days, std::uint32_t max_deliveries,
                            std::string_view sender, std::string_view body);

// update_check_enabled and update_check_endpoint: the endpoint trimmed; "" stays "" (no
// endpoint: the check does not run); otherwise it must begin with "https://" exactly
// (lower case).
[[nodiscard]] RuntimeSettingsResult
apply_update_check_settings(OpenNapRuntimeSettings settings, bool enabled,
                            std::string_view endpoint);

// client_block_rules, replaced whole; every rule needs a pattern.
[[nodiscard]] RuntimeSettingsResult apply_client_block_rules(OpenNapRuntimeSettings settings,
                                                             std::vector<ClientBlockRule> rules);

// The reserved command words a force-invite command may not be (lower case).
[[nodiscard]] bool is_reserved_force_invite_word(std::string_view lowered) noexcept;

// force_invite_command: `command` trimmed; "" is stored as no alternative word.
// Refused: more than 32 characters, any white space inside, a leading ">" or "~", or a
// lower-case form (full Unicode mapping) that is a reserved command word.
[[nodiscard]] RuntimeSettingsResult apply_force_invite_command(OpenNapRuntimeSettings settings,
                                                               std::string_view command);

// display_name: `name` trimmed, each space made "_"; "" is allowed, anything else must
// pass check_server_name and have at most 253 characters.
[[nodiscard]] RuntimeSettingsResult apply_display_name(OpenNapRuntimeSettings settings,
                                                       std::string_view name);

// protocol_language_name: `name` trimmed, kept when it has 1 to 64 characters, all ASCII
// letters, digits, "-" or "_", else stored as "". Never refuses.
[[nodiscard]] OpenNapRuntimeSettings apply_protocol_language_name(OpenNapRuntimeSettings settings,
                                                                  std::string_view name);

// force_enter, under validate_force_enter_settings (force_enter_settings.hpp).
[[nodiscard]] RuntimeSettingsResult apply_force_enter_rules(OpenNapRuntimeSettings settings,
                                                            ForceEnterSettings force_enter);

// The five chat-flood members; the four numbers not zero.
[[nodiscard]] RuntimeSettingsResult
apply_chat_flood_settings(OpenNapRuntimeSettings settings, bool enabled,
                          std::uint32_t window_seconds, std::uint32_t same_message_count,
                          std::uint32_t total_message_count, std::uint32_t mute_minutes);

// keyword_file_autojoin_enabled and its prefix, as given. Never refuses.
[[nodiscard]] OpenNapRuntimeSettings apply_keyword_autojoin(OpenNapRuntimeSettings settings,
                                                            bool enabled, std::string_view prefix);

// motd, as given. Never refuses.
[[nodiscard]] OpenNapRuntimeSettings apply_motd(OpenNapRuntimeSettings settings,
                                                std::string_view motd);

// The backup-storage settings, under validate_vwb_backup_settings (vwb_backup.hpp).
[[nodiscard]] RuntimeSettingsResult apply_vwb_backup_settings(OpenNapRuntimeSettings settings,
                                                              VwbBackupSettings backup);

// Whether a local-to-global external address may be used: not 0.0.0.0 and not local
// (10/8, 127/8, 169.254/16, 172.16/12, 192.168/16).
[[nodiscard]] bool is_public_external_address(const Ipv4Octets& octets) noexcept;

// local2global_moderator_only and local2global_external_address; a given address must
// be public (is_public_external_address).
[[nodiscard]] RuntimeSettingsResult apply_local2global(OpenNapRuntimeSettings settings,
                                                       bool moderator_only,
                                                       std::optional<Ipv4Octets> external_address);

// consent, under validate_consent_settings (documents/login_consent.hpp), which trims
// the accept phrase.
[[nodiscard]] RuntimeSettingsResult apply_consent_settings(OpenNapRuntimeSettings settings,
                                                           ConsentSettings consent);

} // namespace kestrum
