#pragma once

// RuntimeDocument: the runtime settings record, kept as the JSON text of the
// `app_settings` section "open_nap_runtime"; its one reader and its writer.
//
// Key table: the members below, in declaration order, each with its JSON key, and the
// settings keys (settings_keys.hpp: the members of SettingsKeyValues, which the record
// derives from), each at the place its row gives; the comments below name those places.
// The order is the key order of the written text and the element order of the sequence
// form; the places run from 0 without a gap (the table refuses to be built otherwise).
// Each member's comment gives its JSON type when that is not plain from the C++ type and
// what an absent key gives ("required" for the nine keys that have no value when
// absent).
//
// Reading (`deserialize_runtime_document` from text, `RuntimeDocument::from_json_value`
// from a value tree; both accept the same documents):
//   - Object form. Keys are compared byte for byte with the accepted texts: the keys
//     and "extendedReportAlias", a second key of "displayName". Any other key is
//     "unknown field `k`, expected one of `serverFqdn`, ..., `dropBrowseRequests`"
//     (every accepted text in table order, "extendedReportAlias" right after
//     "displayName"). A member given twice,
//     under either of its keys, is "duplicate field `k`" with the key of the table.
//     After the object the first absent required key in table order is "missing field
//     `k`"; every other absent member takes its default.
//   - Sequence form: a JSON array whose element i is member i. A short array gives the
//     remaining members their defaults up to the first required one, which fails with
//     "invalid length <its position>, expected struct RuntimeDocument with <the number
//     of keys> elements"; so arrays from 83 elements (the last required key is 82) up
//     to one per key read. More elements: "trailing characters" from text, "invalid
//     length <n>, expected fewer elements in array" from a tree.
//   - Anything else: "invalid type: ..., expected struct RuntimeDocument".
//   - Values: integers must be integer literals in the member type's range (range
//     errors of maxSessions and maxPayload expect "usize", the others "u8", "u16",
//     "u32", "u64", "i64"); null is accepted only by the optional members, where it
//     means none; words and nested documents read in the forms of their own headers.
//   - Retired keys (twelve, marked "retired" below) accept any JSON value, which is
//     dropped; the member only records whether the key was given with a value other
//     than null. They count for the duplicate rule and for sequence positions.
//   - Text only: a repeated key is the duplicate error (a tree keeps the last value),
//     and errors carry " at line L column C".
// Reading stops at the first error and yields nothing of the document. It checks form
// and type ranges only: maxSessions 70000 or unregisteredLevel 2 read; the settings
// model normalises values when it applies them.
//
// Writing (`RuntimeDocument::to_json_text`, which does not fail): one compact object,
// keys in table order, first "serverFqdn". Left out: the retired keys and
// "inviteAliases" (never written), "maxNewLoginsPerSecond", "forceInviteCommand" and
// "inviteAlias" while none, and each of the five tuning documents while it equals its
// default member for member. Every other optional member is written as null while
// none. Writing then reading gives the same document, less the retired marks and
// "inviteAliases"; a value read under "extendedReportAlias" comes back as
// "displayName".
//
// Durations: every duration member reads any value of its type (u64 seconds or
// milliseconds, u32 minutes or days). Where one becomes a timer or a deadline it must
// go through saturating_duration.hpp (`saturating_millis`, `saturating_seconds`; for
// minutes and days first multiply into u64 seconds, which cannot overflow for u32
// counts): a plain std::chrono conversion of a large stored value overflows. The
// members concerned say "duration" below.
//
// A RuntimeDocument is a plain value: copies are deep and independent. Every function
// here is pure and thread-safe.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "documents/client_block_rules.hpp"
#include "documents/force_enter_settings.hpp"
#include "documents/listener_settings.hpp"
#include "documents/login_consent.hpp"
#include "documents/settings_keys.hpp"
#include "json/json_document.hpp"
#include "json/json_read_error.hpp"
#include "json/json_value.hpp"

namespace kestrum {

// --- Values the settings model supplies for absent keys.

// Default of "consoleUsername".
inline constexpr std::string_view kDefaultAdminLabel = "Admin";
// Default of "loginMessageSender".
inline constexpr std::string_view kDefaultLoginImBotName = "LoginIMBot";
// Default of "announcementSender".
inline constexpr std::string_view kDefaultAnnouncementSender = "Announcement";

// Default of "trapPorts": 8888, 8875, 7743.
[[nodiscard]] std::vector<std::uint16_t> default_trap_ports();
// Default of "blockedTransferPorts": 6699, 7743.
[[nodiscard]] std::vector<std::uint16_t> default_blocked_transfer_ports();

// The display names of the six user levels, in level order: leech, user, moderator,
// admin, elite, console. In JSON exactly an array of six strings: fewer elements fail
// with "invalid length n, expected an array of length 6", more fail as a long array
// does, anything else is a type error.
struct RoleDisplayNames {
  std::array<std::string, 6> labels;

  // The built-in names: "Leech", "User", "Moderator", "Admin", "Elite", "Console".
  static constexpr std::array<std::string_view, 6> kDefaultLabels{"Leech", "User",  "Moderator",
                                                                  "Admin", "Elite", "Console"};

  // Copies six label texts, in level order.
  [[nodiscard]] static RoleDisplayNames from_labels(const std::array<std::string_view, 6>& labels);

  friend bool operator==(const RoleDisplayNames&, const RoleDisplayNames&) = default;
};

template <>
struct JsonCodec<RoleDisplayNames> {
  static JsonResult read(JsonTextReader& in, RoleDisplayNames& out);
  static JsonResult read(const JsonValue& in, RoleDisplayNames& out);
  static void write(std::string& out, const RoleDisplayNames& value);
  static JsonValue to_value(const RoleDisplayNames& value);
};

// An IPv4 address as four octets in network order (the layout of
// boost::asio::ip::address_v4::bytes_type). In JSON a string in dotted decimal form:
// four decimal numbers from 0 to 255 without leading zeros, joined by dots. Another
// string fails with "invalid IPv4 address syntax"; a value that is not a string is the
// type error expecting "IPv4 address". Written as the dotted decimal text.
using Ipv4Octets = std::array<std::uint8_t, 4>;

// The dotted decimal text read as above; none for any other text.
[[nodiscard]] std::optional<Ipv4Octets> parse_ipv4_dotted_decimal(std::string_view text) noexcept;
[[nodiscard]] std::string ipv4_dotted_decimal(const Ipv4Octets& address);

struct JsonIpv4Codec {
  static JsonResult read(JsonTextReader& in, Ipv4Octets& out);
  static JsonResult read(const JsonValue& in, Ipv4Octets& out);
  static void write(std::string& out, const Ipv4Octets& value);
  static JsonValue to_value(const Ipv4Octets& value);
};

// The same address where an unreadable text is refused as a value that is not one,
// naming it: "invalid value: string \"1.2.3\", expected IPv4 address" (the
// administration's request documents). Read and written otherwise as JsonIpv4Codec.
struct JsonIpv4ValueCodec : JsonIpv4Codec {
  static JsonResult read(JsonTextReader& in, Ipv4Octets& out);
  static JsonResult read(const JsonValue& in, Ipv4Octets& out);
};

// --- The record.

struct RuntimeDocument : SettingsKeyValues {
  std::string server_fqdn; // 0 "serverFqdn", required
  // 1 "maxSessions" usize, required. Any u64 reads; the schema migrations lower a stored
  // value above 65535 (runtime_document_migrations.hpp).
  std::uint64_t max_sessions = 0;
  std::uint64_t max_payload = 0;                  // 2 "maxPayload" usize, required
  std::uint64_t login_timeout_millis = 0;         // 3 "loginTimeoutMillis", required; duration
  std::uint16_t max_connections_per_ip = 3;       // 4 "maxConnectionsPerIp"
  bool connection_limit_exceptions_given = false; // 5 retired
  std::uint16_t max_new_logins_per_minute = 0;    // 6 "maxNewLoginsPerMinute"
  std::optional<std::uint16_t> max_new_logins_per_second;      // 7, written only when present
  bool reconnect_cooldown_enabled = true;                      // 8
  std::string console_username{kDefaultAdminLabel};            // 9 "consoleUsername"
  std::uint8_t console_speed = 0;                              // 10
  ProtocolLocale protocol_locale = ProtocolLocale::Japanese;   // 11 word, required
  bool allow_unregistered = false;                             // 12 required
  CommonEntrancePasswordDocument common_password;              // 13 required
  std::optional<std::string> retained_common_password_hash;    // 14
  std::int64_t unregistered_level = 0;                         // 15 required
  bool login_notice_enabled = false;                           // 16
  std::string login_message_sender{kDefaultLoginImBotName};    // 17
  std::string login_notice_body;                               // 18
  std::string motd;                                            // 19
  std::uint16_t max_ignore_list_entries = 32;                  // 20
  std::uint16_t max_hotlist_entries = 32;                      // 21
  bool show_operators = false;                                 // 22
  bool old_op_say = false;                                     // 23
  std::optional<std::string> force_invite_command;             // 24, written only when present
  bool force_invite_mod_only_given = false;                    // 25 retired
  std::optional<std::vector<std::string>> invite_aliases;      // 26 kept, never written
  std::optional<std::string> invite_alias;                     // 27, written only when present
  std::uint32_t search_default_results = 10000;                // 28
  std::optional<std::uint32_t> search_owner_result_cap = 1000; // 29 null: none
  bool remote_search_enabled = true;                           // 30
  std::uint32_t remote_search_max_results = 10000;             // 31
  std::optional<std::uint32_t> combined_query_rate_limit = 6;  // 32 null: none
  std::optional<std::uint32_t> browse_max_results;             // 33
  std::optional<std::uint32_t> remote_browse_max_results;      // 34
  std::vector<ClientBlockRule> client_block_rules;             // 35
  std::uint32_t retention_days = 90;                           // 36 duration (days)
  bool update_check_enabled = true;                            // 37
  std::string update_check_endpoint;                           // 38 empty: no check
  bool port_verification_endpoint_given = false;               // 39 retired
  bool chat_timestamp = true;                                  // 40
  bool channel_log_enabled = true;                             // 41
  std::uint32_t channel_log_retention_days = 90;               // 42 duration (days)
  // 43 to 45: settings keys (privateMessageByteLimit, defaultBanTimeoutSecs, enableMsgserv)
  bool password_minimum_length_enabled = true;                 // 46
  std::uint8_t password_minimum_length = 5;                    // 47
  bool password_denylist_enabled_given = false;                // 48 retired
  bool user_id_blacklist_enabled = true;                       // 49
  bool filename_blocklist_enabled = true;                      // 50
  // 51 to 54: settings keys (extendedReportEnabled, ...Port, ...HideSmallOrHub, ...TrueStats)
  std::string display_name;              // 55 "displayName", also read as "extendedReportAlias"
  bool guild_abbreviation_given = false; // 56 retired
  // 57, 58: settings keys (startupBrowserEnabled, upnpEnabled)
  std::string protocol_language_name;    // 59
  bool listall_for_users = false;        // 60
  bool restrict_outgoing_links_given = false;        // 61 retired
  bool outgoing_link_allowlist_given = false;        // 62 retired
  // 63 to 72: settings keys (transferRequestLimitEnabled to shareSearchPaused)
  bool channel_rtf_enabled = false;                    // 73
  bool prepend_channel_hash = true;                    // 74
  bool keyword_file_autojoin_enabled = true;           // 75
  std::string keyword_file_autojoin_prefix;            // 76
  // 77: absent gives confinement on, everything else off, no rules, 10 s to settle
  // (not what {} gives: that lacks required keys).
  ForceEnterSettings force_enter;
  ConsentDocument consent;                                     // 78 absent: every default
  bool local2global_moderator_only = false;                    // 79
  std::optional<Ipv4Octets> local2global_external_address;     // 80 dotted decimal text
  // 81: a settings key (leechHistoryPersistence)
  bool announcement_enabled = false;                           // 82 required
  std::uint16_t announcement_interval_days = 6;                // 83 duration (days)
  std::uint32_t announcement_max_deliveries = 1;               // 84
  std::string announcement_sender{kDefaultAnnouncementSender}; // 85
  bool announcement_sender_key_given = false;                  // 86 retired
  std::string announcement_body;                               // 87
  std::uint64_t announcement_revision = 1;                     // 88
  RoleDisplayNames role_display_names =
      RoleDisplayNames::from_labels(RoleDisplayNames::kDefaultLabels); // 89
  std::vector<std::string> role_reserved_keys;                         // 90
  bool chat_flood_enabled = true;                                      // 91
  std::uint32_t chat_flood_window_seconds = 60;                        // 92 duration
  std::uint32_t chat_flood_same_message_count = 10;                    // 93
  std::uint32_t chat_flood_total_message_count = 60;                   // 94
  std::uint32_t chat_flood_mute_minutes = 10;                          // 95 duration (minutes)
  bool allow_register = false;                                         // 96
  bool share_error_inform_given = false;                               // 97 retired
  bool prevent_shouting_given = false;                                 // 98 retired
  bool allow_two_byte_username = false;                                // 99
  bool remote_admin_ok = false;                                        // 100
  std::optional<std::string> remote_admin_password_hash;               // 101
  bool block_transfer_port = false;                                    // 102
  std::vector<std::uint16_t> blocked_transfer_ports = default_blocked_transfer_ports(); // 103
  bool enable_trap_port = false;                                                        // 104
  std::vector<std::uint16_t> trap_ports = default_trap_ports();                         // 105
  // 106 to 112: settings keys (minShareBanFiles to minShareLeechCombination)
  bool min_share_temporary_ban_given = false;                                // 113 retired
  bool min_share_temporary_ban_secs_given = false;                           // 114 retired
  bool allow_share = true;                                                   // 115
  bool block_allow_share = false;                                            // 116
  bool block_allow_share_admins = false;                                     // 117
  std::uint64_t stats_push_secs = 60;                                        // 118 duration
  TcpKeepaliveSettings tcp_keepalive;                // 119 written unless default
  ClientPayloadLimitSettings client_payload_limits;  // 120 written unless default
  ServerLivenessProbeSettings server_liveness_probe; // 121 written unless default
  XkpHashProofSettings xkp_hash_proof;               // 122 written unless default
  XkpCompressionSettings xkp_compression;            // 123 written unless default
  bool drop_search_results = true;                   // 124
  bool drop_search_requests = true;                  // 125
  bool drop_browse_results = true;                   // 126
  bool drop_browse_requests = true;                  // 127

  // Reads a value tree: an object in the object form, an array in the sequence form.
  // Errors carry no position.
  [[nodiscard]] static std::expected<RuntimeDocument, JsonReadError>
  from_json_value(const JsonValue& tree);
  // The written form described above.
  [[nodiscard]] std::string to_json_text() const;

  friend bool operator==(const RuntimeDocument&, const RuntimeDocument&) = default;
  static const JsonDocumentType<RuntimeDocument>& json_type();
};

// The key the stored document keeps `Member` under (a member of RuntimeDocument or of
// its SettingsKeyValues): what a refused stored value is named by. Empty for a member
// the table does not hold.
template <auto Member>
[[nodiscard]] std::string_view stored_key() noexcept {
  return json_key_of<Member>(RuntimeDocument::json_type());
}

// Reads a whole JSON text (the stored section): one document, then only whitespace.
[[nodiscard]] std::expected<RuntimeDocument, JsonReadError>
deserialize_runtime_document(std::string_view text);

} // namespace kestrum
