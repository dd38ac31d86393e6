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
// BAN_ALREADY_EXISTS
[[nodiscard]] std::string render_ban_already_exists(ProtocolLanguage language, bool utf8);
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
// PERMISSION_DENIED_BODY
[[nodiscard]] std::optional<std::string> render_permission_denied(ProtocolLanguage language,
                                                                  bool utf8);
// PERMISSION_DENIED_BODY: lossy twin of `render_permission_denied`
[[nodiscard]] std::string render_permission_denied_payload(ProtocolLanguage language, bool utf8);
// WRONG_NUMBER_OF_ARGUMENTS
[[nodiscard]] std::string render_wrong_argument_count(ProtocolLanguage language, bool utf8);
// SHARE_INVALID_ARGUMENTS
[[nodiscard]] std::optional<std::string> render_invalid_arguments(ProtocolLanguage language,
                                                                  bool utf8);
// ALREADY_LOGGED_IN
[[nodiscard]] std::optional<std::string> render_already_logged_in(ProtocolLanguage language,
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
// CHANNEL_INVITE_NOTICE
[[nodiscard]] std::optional<std::string> render_channel_invite_notice(ProtocolLanguage language,
                                                                      std::string_view inviter,
                                                                      std::string_view channel,
                                                                      bool utf8);
// NO_SUCH_CHANNEL
[[nodiscard]] std::optional<std::string> render_no_such_channel(ProtocolLanguage language,
                                                                bool utf8);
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
// SERVER_CONTROL_UNAVAILABLE
[[nodiscard]] std::string render_server_control_unavailable(ProtocolLanguage language, bool utf8);
// INITIAL_SHARES_PENDING
[[nodiscard]] std::string render_shares_registering_notice(ProtocolLanguage language, bool utf8);
// MEMBERSHIP_GATE_REQUIRED
[[nodiscard]] std::string render_membership_gate(ProtocolLanguage language, bool utf8);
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
// WHOIS_OFFLINE
[[nodiscard]] std::optional<std::string> render_user_not_currently_online(ProtocolLanguage language,
                                                                          bool utf8);

} // namespace kestrum
