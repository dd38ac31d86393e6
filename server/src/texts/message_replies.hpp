#pragma once

// The message builders with one text and no choice: each renders its protocol text in
// the session's language with the placeholders named by its parameters, and returns
// the text, a lossy payload (std::string: "?" for what CP932 cannot carry) or a strict
// payload (none when a character cannot be represented; the caller then sends nothing).
// The builders with choices, numbers and composite texts are in message_builders.hpp.
//
// Pure; thread-safe; never fail apart from the strict payloads.

#include <optional>
#include <string>
#include <string_view>

#include "texts/protocol_text_catalogue.hpp"

namespace kestrum {

// BAN_REASON_CHANGED
[[nodiscard]] std::string render_ban_reason_changed_notice(ProtocolLanguage language,
                                                           std::string_view actor,
                                                           std::string_view target,
                                                           std::string_view reason);
// BAN_CONNECTION_WALLOP: operator notice for a refused banned connection
[[nodiscard]] std::string render_ban_connection_notice(ProtocolLanguage language,
                                                       std::string_view source,
                                                       std::string_view target,
                                                       std::string_view reason);
// BANNED_LOGIN: told to a banned user at login
[[nodiscard]] std::string render_banned_login(ProtocolLanguage language, std::string_view reason,
                                              bool utf8);
// BAN_ALREADY_EXISTS
[[nodiscard]] std::string render_ban_already_exists(ProtocolLanguage language, bool utf8);
// CHANNEL_NO_BANS: empty ban list
[[nodiscard]] std::string render_no_bans(ProtocolLanguage language, bool utf8);
// USER_KILL_WALLOP
[[nodiscard]] std::string render_kill_notice(ProtocolLanguage language, std::string_view actor,
                                             std::string_view target, std::string_view reason);
// USER_NUKE_WALLOP
[[nodiscard]] std::string render_nuke_notice(ProtocolLanguage language, std::string_view actor,
                                             std::string_view target, std::string_view reason);
// UNREGISTER_WALLOP
[[nodiscard]] std::string render_unregister_notice(ProtocolLanguage language,
                                                   std::string_view actor, std::string_view target,
                                                   std::string_view reason);
// SERVER_KICK: told to a user killed by a linked server
[[nodiscard]] std::string render_server_kick(ProtocolLanguage language,
                                             std::string_view server_alias, bool utf8);
// UNREGISTER_PROTECTED_LINK: level change or nuke refused: the target is attached to another server
[[nodiscard]] std::string render_attached_console_denied(ProtocolLanguage language,
                                                         std::string_view level_name,
                                                         std::string_view target,
                                                         std::string_view hostname,
                                                         std::string_view console, bool utf8);
// CHANNEL_CANNOT_TALK: a muzzled user tried to speak
[[nodiscard]] std::string render_cannot_talk(ProtocolLanguage language, bool utf8);
// CHAT_FLOOD_WALLOP
[[nodiscard]] std::string render_chat_flood_notice(ProtocolLanguage language,
                                                   std::string_view channel,
                                                   std::string_view server_alias,
                                                   std::string_view username);
// CLOAK_PERMISSION_DENIED
[[nodiscard]] std::string render_cloak_denied(ProtocolLanguage language,
                                              std::string_view server_alias, bool utf8);
// REGISTER_WALLOP
[[nodiscard]] std::string render_register_notice(ProtocolLanguage language, std::string_view actor,
                                                 std::string_view target,
                                                 std::string_view level_name);
// REGISTER_EXISTS
[[nodiscard]] std::string render_register_exists(ProtocolLanguage language,
                                                 std::string_view username, bool utf8);
// REGISTER_ALREADY_ONLINE
[[nodiscard]] std::string render_register_already_online(ProtocolLanguage language,
                                                         std::string_view username,
                                                         std::string_view level_name, bool utf8);
// REGISTER_INVALID_USERNAME
[[nodiscard]] std::string render_invalid_user_name(ProtocolLanguage language,
                                                   std::string_view username, bool utf8);
// INVALID_LEVEL
[[nodiscard]] std::string render_invalid_user_level(ProtocolLanguage language,
                                                    std::string_view level, bool utf8);
// ALTER_PASS_WALLOP: the English text ends in the literal "$3"
[[nodiscard]] std::string render_password_changed_notice(ProtocolLanguage language,
                                                         std::string_view actor,
                                                         std::string_view target);
// SET_PASS_CHANGED
[[nodiscard]] std::string render_password_changed(ProtocolLanguage language, bool utf8);
// MSGSERV_PASSWORD_CHANGED
[[nodiscard]] std::string render_msgserv_password_changed(ProtocolLanguage language, bool utf8);
// ALTER_PORT_WALLOP
[[nodiscard]] std::string render_alter_port_notice(ProtocolLanguage language,
                                                   std::string_view actor, std::string_view target,
                                                   std::string_view port, std::string_view comment);
// ALTER_PORT_INVALID_PORT
[[nodiscard]] std::string render_invalid_port(ProtocolLanguage language,
                                              std::string_view port_token, bool utf8);
// ALTER_PORT_LEVEL_DENIED
[[nodiscard]] std::string render_alter_port_level_denied(ProtocolLanguage language, bool utf8);
// ALTER_SPEED_WALLOP
[[nodiscard]] std::string render_alter_speed_notice(ProtocolLanguage language,
                                                    std::string_view actor, std::string_view target,
                                                    std::string_view speed);
// ALTER_SPEED_ALREADY
[[nodiscard]] std::string render_speed_already(ProtocolLanguage language,
                                               std::string_view target_token,
                                               std::string_view speed_token, bool utf8);
// ALTER_SPEED_INVALID_SPEED
[[nodiscard]] std::string render_invalid_speed(ProtocolLanguage language, bool utf8);
// CONFIG_VARIABLE_CHANGED_WALLOP
[[nodiscard]] std::string render_variable_changed_notice(ProtocolLanguage language,
                                                         std::string_view actor,
                                                         std::string_view variable,
                                                         std::string_view value);
// BAD_CONFIG_VARIABLE
[[nodiscard]] std::string render_no_such_variable(ProtocolLanguage language, bool utf8);
// INVALID_CONFIG_VALUE
[[nodiscard]] std::string render_invalid_value(ProtocolLanguage language, bool utf8);
// PERMISSION_DENIED_BODY
[[nodiscard]] std::optional<std::string> render_permission_denied(ProtocolLanguage language,
                                                                  bool utf8);
// PERMISSION_DENIED_BODY: lossy twin of `render_permission_denied`
[[nodiscard]] std::string render_permission_denied_payload(ProtocolLanguage language, bool utf8);
// LOGIN_ACCESS_DENIED
[[nodiscard]] std::optional<std::string> render_login_access_denied(ProtocolLanguage language,
                                                                    bool utf8);
// NO_SUCH_USER
[[nodiscard]] std::string render_no_such_user(ProtocolLanguage language, bool utf8);
// SET_USER_LEVEL_NO_SUCH_USER: set-level command
[[nodiscard]] std::string render_level_no_such_user(ProtocolLanguage language, bool utf8);
// WRONG_NUMBER_OF_ARGUMENTS
[[nodiscard]] std::string render_wrong_argument_count(ProtocolLanguage language, bool utf8);
// SET_USER_LEVEL_INVALID_ARGUMENTS: set-level command
[[nodiscard]] std::string render_level_wrong_argument_count(ProtocolLanguage language, bool utf8);
// USER_KILL_INVALID_ARGUMENTS: kill and nuke commands
[[nodiscard]] std::string render_wrong_argument_count_short(ProtocolLanguage language, bool utf8);
// SHARE_INVALID_ARGUMENTS
[[nodiscard]] std::optional<std::string> render_invalid_arguments(ProtocolLanguage language,
                                                                  bool utf8);
// INVALID_COMMAND
[[nodiscard]] std::string render_invalid_command(ProtocolLanguage language, std::string_view verb,
                                                 bool utf8);
// FRIENDS_USAGE
[[nodiscard]] std::string render_friends_usage(ProtocolLanguage language, bool utf8);
// ADMIN_IP_SYNTAX
[[nodiscard]] std::string render_admin_ip_syntax(ProtocolLanguage language, bool utf8);
// ADMIN_PASSMAIL_SYNTAX
[[nodiscard]] std::string render_passmail_syntax(ProtocolLanguage language, bool utf8);
// BLOCKED_LIST_ROW: one row of the file block list
[[nodiscard]] std::string render_blocked_list_row(ProtocolLanguage language, std::string_view rule,
                                                  bool utf8);
// TRAP_PORT
[[nodiscard]] std::string render_trap_port(ProtocolLanguage language, bool utf8);
// INVALID_LOGIN_PASSWORD
[[nodiscard]] std::string render_invalid_login_password(ProtocolLanguage language, bool utf8);
// INVALID_SOFTWARE
[[nodiscard]] std::string render_invalid_software(ProtocolLanguage language, bool utf8);
// TOO_MANY_SAME_IP
[[nodiscard]] std::string render_too_many_same_ip(ProtocolLanguage language, bool utf8);
// RECONNECT
[[nodiscard]] std::string render_reconnect_too_fast(ProtocolLanguage language, bool utf8);
// ALREADY_LOGGED_IN
[[nodiscard]] std::optional<std::string> render_already_logged_in(ProtocolLanguage language,
                                                                  bool utf8);
// DUPLICATE_USERNAME_REJECTION
[[nodiscard]] std::optional<std::string> render_duplicate_username(ProtocolLanguage language,
                                                                   bool utf8);
// DUPLICATE_LOGIN_ATTEMPT: told to the logged-in owner of the nick
[[nodiscard]] std::optional<std::string>
render_duplicate_login_attempt(ProtocolLanguage language, std::string_view client_info,
                               std::string_view source_ip, bool utf8);
// CHANNEL_KICK
[[nodiscard]] std::string render_channel_kick_notice(ProtocolLanguage language,
                                                     std::string_view actor,
                                                     std::string_view target,
                                                     std::string_view channel,
                                                     std::string_view reason, bool utf8);
// CHANNEL_TOPIC
[[nodiscard]] std::string render_channel_topic_notice(ProtocolLanguage language,
                                                      std::string_view actor,
                                                      std::string_view channel,
                                                      std::string_view level,
                                                      std::string_view topic, bool utf8);
// INVITE_ALREADY_MEMBER
[[nodiscard]] std::string render_already_in_channel(ProtocolLanguage language,
                                                    std::string_view target,
                                                    std::string_view channel);
// CHANNEL_INVITE_NOTICE
[[nodiscard]] std::optional<std::string> render_channel_invite_notice(ProtocolLanguage language,
                                                                      std::string_view inviter,
                                                                      std::string_view channel,
                                                                      bool utf8);
// NO_SUCH_CHANNEL
[[nodiscard]] std::optional<std::string> render_no_such_channel(ProtocolLanguage language,
                                                                bool utf8);
// CHANNEL_NO_OPERATORS
[[nodiscard]] std::string render_no_operators(ProtocolLanguage language, bool utf8);
// CHANNEL_UNBAN_MISSING
[[nodiscard]] std::string render_channel_unban_missing(ProtocolLanguage language, bool utf8);
// CHANNEL_ALREADY_BANNED
[[nodiscard]] std::string render_channel_already_banned(ProtocolLanguage language, bool utf8);
// CHANNEL_BAN_NO_SUCH_CHANNEL
[[nodiscard]] std::string render_channel_ban_no_channel(ProtocolLanguage language, bool utf8);
// CHANNEL_UNBAN_NO_SUCH_CHANNEL
[[nodiscard]] std::string render_channel_unban_no_channel(ProtocolLanguage language, bool utf8);
// UNKNOWN_CHANNEL_MODE
[[nodiscard]] std::string render_unknown_channel_mode(ProtocolLanguage language,
                                                      std::string_view mode, bool utf8);
// SERVER_REMOVED
[[nodiscard]] std::string render_server_removed_notice(ProtocolLanguage language,
                                                       std::string_view actor,
                                                       std::string_view hostname);
// SERVER_LINK_REQUESTED
[[nodiscard]] std::string render_link_requested_notice(ProtocolLanguage language,
                                                       std::string_view actor,
                                                       std::string_view hostname);
// SERVER_CANNOT_KILL
[[nodiscard]] std::string render_cannot_kill_server(ProtocolLanguage language,
                                                    std::string_view hostname, bool utf8);
// SERVER_CANNOT_DELINK
[[nodiscard]] std::string render_cannot_delink_server(ProtocolLanguage language,
                                                      std::string_view hostname, bool utf8);
// SERVER_CANNOT_REMOVE
[[nodiscard]] std::string render_cannot_remove_server(ProtocolLanguage language,
                                                      std::string_view hostname, bool utf8);
// SERVER_ALREADY_LINKED
[[nodiscard]] std::string render_already_linked(ProtocolLanguage language,
                                                std::string_view hostname, bool utf8);
// SERVER_NOT_FOUND
[[nodiscard]] std::string render_server_not_found(ProtocolLanguage language, bool utf8);
// NO_LINKED_SERVERS
[[nodiscard]] std::string render_no_linked_servers(ProtocolLanguage language, bool utf8);
// PING_NO_LINK
[[nodiscard]] std::string render_ping_no_link(ProtocolLanguage language, bool utf8);
// SERVER_PING_FAILED
[[nodiscard]] std::string render_server_ping_failed(ProtocolLanguage language, bool utf8);
// SERVER_PING_SYNTAX
[[nodiscard]] std::string render_server_ping_syntax(ProtocolLanguage language, bool utf8);
// LINKED_SERVERS_HEADING
[[nodiscard]] std::string render_linked_servers_heading(ProtocolLanguage language,
                                                        std::string_view server, bool utf8);
// SERVER_CONTROL_UNAVAILABLE
[[nodiscard]] std::string render_server_control_unavailable(ProtocolLanguage language, bool utf8);
// OFFLINE_SERVER
[[nodiscard]] std::string render_offline_server(ProtocolLanguage language, std::string_view target,
                                                bool utf8);
// BROWSE_FAILED
[[nodiscard]] std::optional<std::string> render_browse_failed(ProtocolLanguage language, bool utf8);
// INITIAL_SHARES_PENDING
[[nodiscard]] std::string render_shares_registering_notice(ProtocolLanguage language, bool utf8);
// MEMBERSHIP_GATE_REQUIRED
[[nodiscard]] std::string render_membership_gate(ProtocolLanguage language, bool utf8);
// SHARE_10300
[[nodiscard]] std::optional<std::string> render_share_10300(ProtocolLanguage language, bool utf8);
// SHARE_INVALID_SEARCH
[[nodiscard]] std::optional<std::string> render_invalid_search(ProtocolLanguage language,
                                                               bool utf8);
// QUEUE_LEECH
[[nodiscard]] std::optional<std::string>
render_queue_leech(ProtocolLanguage language, std::string_view role_display_name, bool utf8);
// TRANSFER_LEECH
[[nodiscard]] std::optional<std::string>
render_transfer_leech(ProtocolLanguage language, std::string_view role_display_name, bool utf8);
// TRANSFER_FIREWALL
[[nodiscard]] std::optional<std::string> render_transfer_firewall(ProtocolLanguage language,
                                                                  bool utf8);
// TRANSFER_OWN_SHARE
[[nodiscard]] std::optional<std::string> render_transfer_own_share(ProtocolLanguage language,
                                                                   bool utf8);
// DIRECT_BROWSE_LEECH
[[nodiscard]] std::optional<std::string> render_direct_browse_leech(ProtocolLanguage language,
                                                                    bool utf8);
// DIRECT_BROWSE_FIREWALL
[[nodiscard]] std::optional<std::string> render_both_firewalled(ProtocolLanguage language,
                                                                std::string_view target, bool utf8);
// GUILD_TRANSFER_REFUSED
[[nodiscard]] std::optional<std::string> render_guild_transfer_refused(ProtocolLanguage language,
                                                                       bool utf8);
// OFFLINE2
[[nodiscard]] std::string render_user_offline(ProtocolLanguage language, std::string_view target,
                                              bool utf8);
// WHOIS_OFFLINE
[[nodiscard]] std::optional<std::string> render_user_not_currently_online(ProtocolLanguage language,
                                                                          bool utf8);
// WHOIS_UNKNOWN
[[nodiscard]] std::optional<std::string> render_whois_unknown(ProtocolLanguage language,
                                                              std::string_view username, bool utf8);

} // namespace kestrum
