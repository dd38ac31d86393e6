#pragma once

// OpenNapRuntimeSettings: the typed, validated form of the OpenNap runtime settings, and
// OpenNapSettings, which pairs it with the common settings revision and the server id.
//
// Where a record comes from and how it changes:
//   - normalize_runtime_document (runtime_settings_normalization.hpp) builds it from the
//     three stored sections, holding them to the rules of the setters;
//   - the validated setters (runtime_settings_setters.hpp, and apply_role_display_names
//     in role_labels.hpp) are the only way to change it: each takes a record and the new
//     value of one area and answers the changed record or InvalidSettings;
//   - the loaders fill the four side values (`side`: IPv6 listening, multi-login, TLS
//     listener, backup storage) from their own sections after normalisation.
// Code that only reads a record may rely on the rules below holding for a record that
// came out of those functions; a default-constructed record holds the base values of
// the table but none of the values the base record is given (endpoints, limits, server
// name), so it is not a valid record until new_runtime_settings has built it.
//
// The members are named after the runtime-document keys they come from (in snake case);
// each comment gives the rule a built record keeps, "as stored" where there is none. The
// values of the settings pages that are rows of the settings keys (the private-message
// limit, the ban time, the transfer-request limit, the share limits and minimum share,
// the extended report, MsgServ, UPnP, the start-up page and leech history) are the members of its base,
// SettingsKeyValues (documents/settings_keys.hpp), which the stored document shares: a
// row's range, with what its `load` says, is the rule the record keeps for its value.
// The member initialisers are the base values: what a record holds for a value that
// normalisation does not set.
//
// A record is a plain value that owns all its texts and lists; copies are deep and
// independent. Nothing here is shared or locked.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/network_address.hpp"
#include "core/user_level.hpp"
#include "documents/client_block_rules.hpp"
#include "documents/force_enter_settings.hpp"
#include "documents/listener_settings.hpp"
#include "documents/login_consent.hpp"
#include "documents/open_nap_settings.hpp"
#include "documents/settings_keys.hpp"
#include "settings/side_settings.hpp"

namespace kestrum {

// A listening endpoint: an IPv4 or IPv6 address and a port. Equal when both are equal.
struct ListenerEndpoint {
  IpAddress address;
  std::uint16_t port = 0;

  friend bool operator==(const ListenerEndpoint&, const ListenerEndpoint&) = default;
};

// The endpoints to bind, in order, and the extra endpoints bound beside them (trap
// endpoints); normalisation gives an empty extra list.
struct ListenerPlan {
  std::vector<ListenerEndpoint> endpoints;
  std::vector<ListenerEndpoint> extra_endpoints;

  friend bool operator==(const ListenerPlan&, const ListenerPlan&) = default;
};

// A span of time as the settings hold it: whole seconds and the nanoseconds of the
// last, incomplete second (below 1e9). Every stored millisecond count fits, so reading
// never overflows; turning it back into milliseconds can (whole_millis).
struct SettingsDuration {
  std::uint64_t seconds = 0;
  std::uint32_t nanoseconds = 0;

  [[nodiscard]] static constexpr SettingsDuration from_millis(std::uint64_t millis) noexcept {
    return {millis / 1000, static_cast<std::uint32_t>(millis % 1000) * 1'000'000U};
  }
  [[nodiscard]] constexpr bool is_zero() const noexcept { return seconds == 0 && nanoseconds == 0; }
  // The whole milliseconds (the nanoseconds below a millisecond dropped), or none when
  // they do not fit 64 bits.
  [[nodiscard]] std::optional<std::uint64_t> whole_millis() const noexcept;

  friend bool operator==(const SettingsDuration&, const SettingsDuration&) = default;
};

// The server's identity: a UUID in its 16 bytes, never the nil UUID once loaded.
using ServerId = std::array<std::uint8_t, 16>;

// The most sessions one address may hold at once that an operator may set.
inline constexpr std::uint16_t kMaxConnectionsPerIp = 256;

struct OpenNapRuntimeSettings : SettingsKeyValues {
  // --- Listener, session and login limits.
  std::vector<ListenerEndpoint> endpoints;       // non-empty, no two equal, no port 0
  std::vector<ListenerEndpoint> extra_endpoints; // trap endpoints; empty after loading
  std::uint64_t max_sessions = 0;                // 1..65535
  std::uint64_t max_payload = 0;                 // 1..65535
  SettingsDuration login_timeout;                // not zero
  std::uint16_t max_connections_per_ip = 3;      // at most kMaxConnectionsPerIp
  std::uint16_t new_logins_per_minute = 0;
  bool reconnect_cooldown_enabled = true;
  std::uint16_t max_ignore_list_entries = 32; // at most 256
  std::uint16_t max_hotlist_entries = 32;     // at most 256
  std::uint64_t stats_push_secs = 60;                 // 15..300
  TcpKeepaliveSettings tcp_keepalive;                 // both 1..32767
  ServerLivenessProbeSettings server_liveness_probe;  // reply timeout 1..10000 ms
  XkpHashProofSettings xkp_hash_proof;                // reply timeout not zero
  XkpCompressionSettings xkp_compression;             // minBytes not zero
  ClientPayloadLimitSettings client_payload_limits;   // both not zero

  // --- Identity, texts and language.
  // The login welcome frames can be built for it. The running server keeps the name it
  // started with (see AnnouncedServerName); a saved one applies from the next start.
  std::string server_fqdn;
  ProtocolLocale protocol_locale = ProtocolLocale::Japanese;
  std::string protocol_language_name; // ASCII letters, digits, '-', '_'; 0 or 1..64 long
  std::string display_name;           // "" or a name check_server_name accepts
  std::string console_username{kDefaultAdminLabel}; // the user-name rule
  std::uint8_t console_speed = 0;                   // at most 10
  bool login_notice_enabled = false;
  std::string login_message_sender{kDefaultLoginImBotName}; // the user-name rule
  std::string login_notice_body;
  std::string motd;
  RoleDisplayNames role_display_names =
      RoleDisplayNames::from_labels(RoleDisplayNames::kDefaultLabels); // role_labels.hpp

  // --- Accounts and passwords. Password hashes are PHC texts with the current
  // parameters (password_hash_has_current_params).
  bool allow_unregistered = false;
  UserLevel unregistered_level = UserLevel::User; // Leech or User
  bool allow_register = false;
  // Also chooses the user-name rule's mode (two-byte or ASCII) for the names above.
  bool allow_two_byte_username = false;
  std::optional<std::string> common_password; // the entrance password in force
  // The last entrance password ever set, kept while the password is switched off.
  std::optional<std::string> retained_common_password_hash;
  bool remote_admin_ok = false;
  std::optional<std::string> remote_admin_password_hash;
  bool password_minimum_length_enabled = true;
  std::uint8_t password_minimum_length = 5; // not zero
  bool user_id_blacklist_enabled = true;
  bool filename_blocklist_enabled = true;

  // --- Search, browse and shares.
  std::uint32_t search_default_results = 10000;               // not zero
  std::optional<std::uint32_t> search_owner_result_cap = 1000; // not zero when present
  bool remote_search_enabled = true;
  std::uint32_t remote_search_max_results = 10000;            // not zero
  std::optional<std::uint32_t> combined_query_rate_limit = 6; // 1..20 when present
  std::optional<std::uint32_t> browse_max_results;            // not zero when present
  std::optional<std::uint32_t> remote_browse_max_results;     // not zero when present
  // The four drop switches are kept for the classic variables of the same names
  // (legacy_config_vars.hpp), which show and change them; no other path of the server
  // reads them: searches and browses are bounded by the result limits and the sessions'
  // outgoing budgets alone.
  bool drop_search_results = true;
  bool drop_search_requests = true;
  bool drop_browse_results = true;
  bool drop_browse_requests = true;
  bool listall_for_users = false;
  bool block_allow_share = false;
  bool block_allow_share_admins = false;

  // --- Channels, messages, announcements and chat.
  bool show_operators = false;
  bool old_op_say = false;
  // "" (no alternative word) or one word of at most 32 characters that is not a
  // command word; set by new_runtime_settings from the locale's catalogue.
  std::string force_invite_command;
  bool keyword_file_autojoin_enabled = true;
  std::string keyword_file_autojoin_prefix;
  bool channel_rtf_enabled = false;
  bool prepend_channel_hash = true;
  ForceEnterSettings force_enter; // validate_force_enter_settings passes
  // Stored, read back and carried by imports only: nothing a client receives or the
  // channel log writes changes with it (channel log lines always carry their time).
  bool chat_timestamp = true;
  bool channel_log_enabled = true;
  std::uint32_t channel_log_retention_days = 90; // not zero
  std::uint32_t retention_days = 90;             // not zero
  bool announcement_enabled = false;
  std::uint16_t announcement_interval_days = 6;  // not zero
  std::uint32_t announcement_max_deliveries = 1; // not zero
  std::string announcement_sender{kDefaultAnnouncementSender}; // the user-name rule
  std::string announcement_body;
  std::uint64_t announcement_revision = 1; // at least 1
  bool chat_flood_enabled = true;
  std::uint32_t chat_flood_window_seconds = 60;      // the four counts not zero
  std::uint32_t chat_flood_same_message_count = 10;
  std::uint32_t chat_flood_total_message_count = 60;
  std::uint32_t chat_flood_mute_minutes = 10;
  bool local2global_moderator_only = false;
  // A public address only (not 0.0.0.0, private, loopback or link-local).
  std::optional<Ipv4Octets> local2global_external_address;
  // validate_consent_settings passes; set by new_runtime_settings to the locale's
  // default consent.
  ConsentSettings consent;

  // --- Transfers and ports.
  bool block_transfer_port = false;
  std::vector<std::uint16_t> blocked_transfer_ports;
  bool enable_trap_port = false;
  std::vector<std::uint16_t> trap_ports; // checked when the listeners are planned
  std::vector<ClientBlockRule> client_block_rules; // every pattern non-empty

  // --- Other switches and texts.
  bool update_check_enabled = true;
  // Empty (the default: the server knows no update service of its own) or beginning
  // with "https://"; the update check runs only once an operator has set one.
  std::string update_check_endpoint;

  // --- The IPv6 listening, multi-login and TLS listener switches and the
  // backup-storage settings, kept in side sections of their own (side_settings.hpp);
  // their defaults until the loaders fill them in.
  SideSettings side;

  friend bool operator==(const OpenNapRuntimeSettings&, const OpenNapRuntimeSettings&) = default;
};

struct OpenNapSettings {
  OpenNapRuntimeSettings runtime;
  // The common revision of "open_nap_listeners" and "open_nap_runtime".
  std::uint64_t revision = 0;
  ServerId server_id{};

  friend bool operator==(const OpenNapSettings&, const OpenNapSettings&) = default;
};

} // namespace kestrum
