#include "texts/message_replies.hpp"

#include "texts/message_forms.hpp"

namespace kestrum {

std::string render_ban_reason_changed_notice(ProtocolLanguage language, std::string_view actor,
                                             std::string_view target, std::string_view reason) {
  return message_text(ProtocolTextKey::BAN_REASON_CHANGED, language,
                      {{"actor", actor}, {"target", target}, {"reason", reason}});
}

std::string render_ban_connection_notice(ProtocolLanguage language, std::string_view source,
                                         std::string_view target, std::string_view reason) {
  return message_text(ProtocolTextKey::BAN_CONNECTION_WALLOP, language,
                      {{"source", source}, {"target", target}, {"reason", reason}});
}

std::string render_banned_login(ProtocolLanguage language, std::string_view reason, bool utf8) {
  return lossy_payload(message_text(ProtocolTextKey::BANNED_LOGIN, language, {{"reason", reason}}),
                       utf8);
}

std::string render_ban_already_exists(ProtocolLanguage language, bool utf8) {
  return lossy_payload(fixed_text(ProtocolTextKey::BAN_ALREADY_EXISTS, language), utf8);
}

std::string render_no_bans(ProtocolLanguage language, bool utf8) {
  return lossy_payload(fixed_text(ProtocolTextKey::CHANNEL_NO_BANS, language), utf8);
}

std::string render_kill_notice(ProtocolLanguage language, std::string_view actor,
                               std::string_view target, std::string_view reason) {
  return message_text(ProtocolTextKey::USER_KILL_WALLOP, language,
                      {{"actor", actor}, {"target", target}, {"reason", reason}});
}

std::string render_nuke_notice(ProtocolLanguage language, std::string_view actor,
                               std::string_view target, std::string_view reason) {
  return message_text(ProtocolTextKey::USER_NUKE_WALLOP, language,
                      {{"actor", actor}, {"target", target}, {"reason", reason}});
}

std::string render_unregister_notice(ProtocolLanguage language, std::string_view actor,
                                     std::string_view target, std::string_view reason) {
  return message_text(ProtocolTextKey::UNREGISTER_WALLOP, language,
                      {{"actor", actor}, {"target", target}, {"reason", reason}});
}

std::string render_server_kick(ProtocolLanguage language, std::string_view server_alias,
                               bool utf8) {
  return lossy_payload(
      message_text(ProtocolTextKey::SERVER_KICK, language, {{"server_alias", server_alias}}), utf8);
}

std::string render_attached_console_denied(ProtocolLanguage language, std::string_view level_name,
                                           std::string_view target, std::string_view hostname,
                                           std::string_view console, bool utf8) {
  return lossy_payload(message_text(ProtocolTextKey::UNREGISTER_PROTECTED_LINK, language,
                                    {{"level_name", level_name},
                                     {"target", target},
                                     {"hostname", hostname},
                                     {"console", console}}),
                       utf8);
}

std::string render_cannot_talk(ProtocolLanguage language, bool utf8) {
  return lossy_payload(fixed_text(ProtocolTextKey::CHANNEL_CANNOT_TALK, language), utf8);
}

std::string render_chat_flood_notice(ProtocolLanguage language, std::string_view channel,
                                     std::string_view server_alias, std::string_view username) {
  return message_text(
      ProtocolTextKey::CHAT_FLOOD_WALLOP, language,
      {{"channel", channel}, {"server_alias", server_alias}, {"username", username}});
}

std::string render_cloak_denied(ProtocolLanguage language, std::string_view server_alias,
                                bool utf8) {
  return lossy_payload(message_text(ProtocolTextKey::CLOAK_PERMISSION_DENIED, language,
                                    {{"server_alias", server_alias}}),
                       utf8);
}

std::string render_register_notice(ProtocolLanguage language, std::string_view actor,
                                   std::string_view target, std::string_view level_name) {
  return message_text(ProtocolTextKey::REGISTER_WALLOP, language,
                      {{"actor", actor}, {"target", target}, {"level_name", level_name}});
}

std::string render_register_exists(ProtocolLanguage language, std::string_view username,
                                   bool utf8) {
  return lossy_payload(
      message_text(ProtocolTextKey::REGISTER_EXISTS, language, {{"username", username}}), utf8);
}

std::string render_register_already_online(ProtocolLanguage language, std::string_view username,
                                           std::string_view level_name, bool utf8) {
  return lossy_payload(message_text(ProtocolTextKey::REGISTER_ALREADY_ONLINE, language,
                                    {{"username", username}, {"level_name", level_name}}),
                       utf8);
}

std::string render_invalid_user_name(ProtocolLanguage language, std::string_view username,
                                     bool utf8) {
  return lossy_payload(
      message_text(ProtocolTextKey::REGISTER_INVALID_USERNAME, language, {{"username", username}}),
      utf8);
}

std::string render_invalid_user_level(ProtocolLanguage language, std::string_view level,
                                      bool utf8) {
  return lossy_payload(message_text(ProtocolTextKey::INVALID_LEVEL, language, {{"level", level}}),
                       utf8);
}

std::string render_password_changed_notice(ProtocolLanguage language, std::string_view actor,
                                           std::string_view target) {
  return message_text(ProtocolTextKey::ALTER_PASS_WALLOP, language,
                      {{"actor", actor}, {"target", target}});
}

std::string render_password_changed(ProtocolLanguage language, bool utf8) {
  return lossy_payload(fixed_text(ProtocolTextKey::SET_PASS_CHANGED, language), utf8);
}

std::string render_msgserv_password_changed(ProtocolLanguage language, bool utf8) {
  return lossy_payload(fixed_text(ProtocolTextKey::MSGSERV_PASSWORD_CHANGED, language), utf8);
}

std::string render_alter_port_notice(ProtocolLanguage language, std::string_view actor,
                                     std::string_view target, std::string_view port,
                                     std::string_view comment) {
  return message_text(ProtocolTextKey::ALTER_PORT_WALLOP, language,
                      {{"actor", actor}, {"target", target}, {"port", port}, {"comment", comment}});
}

std::string render_invalid_port(ProtocolLanguage language, std::string_view port_token, bool utf8) {
  return lossy_payload(message_text(ProtocolTextKey::ALTER_PORT_INVALID_PORT, language,
                                    {{"port_token", port_token}}),
                       utf8);
}

std::string render_alter_port_level_denied(ProtocolLanguage language, bool utf8) {
  return lossy_payload(fixed_text(ProtocolTextKey::ALTER_PORT_LEVEL_DENIED, language), utf8);
}

std::string render_alter_speed_notice(ProtocolLanguage language, std::string_view actor,
                                      std::string_view target, std::string_view speed) {
  return message_text(ProtocolTextKey::ALTER_SPEED_WALLOP, language,
                      {{"actor", actor}, {"target", target}, {"speed", speed}});
}

std::string render_speed_already(ProtocolLanguage language, std::string_view target_token,
                                 std::string_view speed_token, bool utf8) {
  return lossy_payload(message_text(ProtocolTextKey::ALTER_SPEED_ALREADY, language,
                                    {{"target_token", target_token}, {"speed_token", speed_token}}),
                       utf8);
}

std::string render_invalid_speed(ProtocolLanguage language, bool utf8) {
  return lossy_payload(fixed_text(ProtocolTextKey::ALTER_SPEED_INVALID_SPEED, language), utf8);
}

std::string render_variable_changed_notice(ProtocolLanguage language, std::string_view actor,
                                           std::string_view variable, std::string_view value) {
  return message_text(ProtocolTextKey::CONFIG_VARIABLE_CHANGED_WALLOP, language,
                      {{"actor", actor}, {"variable", variable}, {"value", value}});
}

std::string render_no_such_variable(ProtocolLanguage language, bool utf8) {
  return lossy_payload(fixed_text(ProtocolTextKey::BAD_CONFIG_VARIABLE, language), utf8);
}

std::string render_invalid_value(ProtocolLanguage language, bool utf8) {
  return lossy_payload(fixed_text(ProtocolTextKey::INVALID_CONFIG_VALUE, language), utf8);
}

std::optional<std::string> render_permission_denied(ProtocolLanguage language, bool utf8) {
  return strict_payload(fixed_text(ProtocolTextKey::PERMISSION_DENIED_BODY, language), utf8);
}

std::string render_permission_denied_payload(ProtocolLanguage language, bool utf8) {
  return lossy_payload(fixed_text(ProtocolTextKey::PERMISSION_DENIED_BODY, language), utf8);
}

std::optional<std::string> render_login_access_denied(ProtocolLanguage language, bool utf8) {
  return strict_payload(fixed_text(ProtocolTextKey::LOGIN_ACCESS_DENIED, language), utf8);
}

std::string render_no_such_user(ProtocolLanguage language, bool utf8) {
  return lossy_payload(fixed_text(ProtocolTextKey::NO_SUCH_USER, language), utf8);
}

std::string render_level_no_such_user(ProtocolLanguage language, bool utf8) {
  return lossy_payload(fixed_text(ProtocolTextKey::SET_USER_LEVEL_NO_SUCH_USER, language), utf8);
}

std::string render_wrong_argument_count(ProtocolLanguage language, bool utf8) {
  return lossy_payload(fixed_text(ProtocolTextKey::WRONG_NUMBER_OF_ARGUMENTS, language), utf8);
}

std::string render_level_wrong_argument_count(ProtocolLanguage language, bool utf8) {
  return lossy_payload(fixed_text(ProtocolTextKey::SET_USER_LEVEL_INVALID_ARGUMENTS, language),
                       utf8);
}

std::string render_wrong_argument_count_short(ProtocolLanguage language, bool utf8) {
  return lossy_payload(fixed_text(ProtocolTextKey::USER_KILL_INVALID_ARGUMENTS, language), utf8);
}

std::optional<std::string> render_invalid_arguments(ProtocolLanguage language, bool utf8) {
  return strict_payload(fixed_text(ProtocolTextKey::SHARE_INVALID_ARGUMENTS, language), utf8);
}

std::string render_invalid_command(ProtocolLanguage language, std::string_view verb, bool utf8) {
  return lossy_payload(message_text(ProtocolTextKey::INVALID_COMMAND, language, {{"verb", verb}}),
                       utf8);
}

std::string render_friends_usage(ProtocolLanguage language, bool utf8) {
  return lossy_payload(fixed_text(ProtocolTextKey::FRIENDS_USAGE, language), utf8);
}

std::string render_admin_ip_syntax(ProtocolLanguage language, bool utf8) {
  return lossy_payload(fixed_text(ProtocolTextKey::ADMIN_IP_SYNTAX, language), utf8);
}

std::string render_passmail_syntax(ProtocolLanguage language, bool utf8) {
  return lossy_payload(fixed_text(ProtocolTextKey::ADMIN_PASSMAIL_SYNTAX, language), utf8);
}

std::string render_blocked_list_row(ProtocolLanguage language, std::string_view rule, bool utf8) {
  return lossy_payload(message_text(ProtocolTextKey::BLOCKED_LIST_ROW, language, {{"rule", rule}}),
                       utf8);
}

std::string render_trap_port(ProtocolLanguage language, bool utf8) {
  return lossy_payload(fixed_text(ProtocolTextKey::TRAP_PORT, language), utf8);
}

std::string render_invalid_login_password(ProtocolLanguage language, bool utf8) {
  return lossy_payload(fixed_text(ProtocolTextKey::INVALID_LOGIN_PASSWORD, language), utf8);
}

std::string render_invalid_software(ProtocolLanguage language, bool utf8) {
  return lossy_payload(fixed_text(ProtocolTextKey::INVALID_SOFTWARE, language), utf8);
}

std::string render_too_many_same_ip(ProtocolLanguage language, bool utf8) {
  return lossy_payload(fixed_text(ProtocolTextKey::TOO_MANY_SAME_IP, language), utf8);
}

std::string render_reconnect_too_fast(ProtocolLanguage language, bool utf8) {
  return lossy_payload(fixed_text(ProtocolTextKey::RECONNECT, language), utf8);
}

std::optional<std::string> render_already_logged_in(ProtocolLanguage language, bool utf8) {
  return strict_payload(fixed_text(ProtocolTextKey::ALREADY_LOGGED_IN, language), utf8);
}

std::optional<std::string> render_duplicate_username(ProtocolLanguage language, bool utf8) {
  return strict_payload(fixed_text(ProtocolTextKey::DUPLICATE_USERNAME_REJECTION, language), utf8);
}

std::optional<std::string> render_duplicate_login_attempt(ProtocolLanguage language,
                                                          std::string_view client_info,
                                                          std::string_view source_ip, bool utf8) {
  return strict_payload(message_text(ProtocolTextKey::DUPLICATE_LOGIN_ATTEMPT, language,
                                     {{"client_info", client_info}, {"source_ip", source_ip}}),
                        utf8);
}

std::string render_channel_kick_notice(ProtocolLanguage language, std::string_view actor,
                                       std::string_view target, std::string_view channel,
                                       std::string_view reason, bool utf8) {
  return lossy_payload(
      message_text(
          ProtocolTextKey::CHANNEL_KICK, language,
          {{"actor", actor}, {"target", target}, {"channel", channel}, {"reason", reason}}),
      utf8);
}

std::string render_channel_topic_notice(ProtocolLanguage language, std::string_view actor,
                                        std::string_view channel, std::string_view level,
                                        std::string_view topic, bool utf8) {
  return lossy_payload(
      message_text(ProtocolTextKey::CHANNEL_TOPIC, language,
                   {{"actor", actor}, {"channel", channel}, {"level", level}, {"topic", topic}}),
      utf8);
}

std::string render_already_in_channel(ProtocolLanguage language, std::string_view target,
                                      std::string_view channel) {
  return message_text(ProtocolTextKey::INVITE_ALREADY_MEMBER, language,
                      {{"target", target}, {"channel", channel}});
}

std::optional<std::string> render_channel_invite_notice(ProtocolLanguage language,
                                                        std::string_view inviter,
                                                        std::string_view channel, bool utf8) {
  return strict_payload(message_text(ProtocolTextKey::CHANNEL_INVITE_NOTICE, language,
                                     {{"inviter", inviter}, {"channel", channel}}),
                        utf8);
}

std::optional<std::string> render_no_such_channel(ProtocolLanguage language, bool utf8) {
  return strict_payload(fixed_text(ProtocolTextKey::NO_SUCH_CHANNEL, language), utf8);
}

std::string render_no_operators(ProtocolLanguage language, bool utf8) {
  return lossy_payload(fixed_text(ProtocolTextKey::CHANNEL_NO_OPERATORS, language), utf8);
}

std::string render_channel_unban_missing(ProtocolLanguage language, bool utf8) {
  return lossy_payload(fixed_text(ProtocolTextKey::CHANNEL_UNBAN_MISSING, language), utf8);
}

std::string render_channel_already_banned(ProtocolLanguage language, bool utf8) {
  return lossy_payload(fixed_text(ProtocolTextKey::CHANNEL_ALREADY_BANNED, language), utf8);
}

std::string render_channel_ban_no_channel(ProtocolLanguage language, bool utf8) {
  return lossy_payload(fixed_text(ProtocolTextKey::CHANNEL_BAN_NO_SUCH_CHANNEL, language), utf8);
}

std::string render_channel_unban_no_channel(ProtocolLanguage language, bool utf8) {
  return lossy_payload(fixed_text(ProtocolTextKey::CHANNEL_UNBAN_NO_SUCH_CHANNEL, language), utf8);
}

std::string render_unknown_channel_mode(ProtocolLanguage language, std::string_view mode,
                                        bool utf8) {
  return lossy_payload(
      message_text(ProtocolTextKey::UNKNOWN_CHANNEL_MODE, language, {{"mode", mode}}), utf8);
}

std::string render_server_removed_notice(ProtocolLanguage language, std::string_view actor,
                                         std::string_view hostname) {
  return message_text(ProtocolTextKey::SERVER_REMOVED, language,
                      {{"actor", actor}, {"hostname", hostname}});
}

std::string render_link_requested_notice(ProtocolLanguage language, std::string_view actor,
                                         std::string_view hostname) {
  return message_text(ProtocolTextKey::SERVER_LINK_REQUESTED, language,
                      {{"actor", actor}, {"hostname", hostname}});
}

std::string render_cannot_kill_server(ProtocolLanguage language, std::string_view hostname,
                                      bool utf8) {
  return lossy_payload(
      message_text(ProtocolTextKey::SERVER_CANNOT_KILL, language, {{"hostname", hostname}}), utf8);
}

std::string render_cannot_delink_server(ProtocolLanguage language, std::string_view hostname,
                                        bool utf8) {
  return lossy_payload(
      message_text(ProtocolTextKey::SERVER_CANNOT_DELINK, language, {{"hostname", hostname}}),
      utf8);
}

std::string render_cannot_remove_server(ProtocolLanguage language, std::string_view hostname,
                                        bool utf8) {
  return lossy_payload(
      message_text(ProtocolTextKey::SERVER_CANNOT_REMOVE, language, {{"hostname", hostname}}),
      utf8);
}

std::string render_already_linked(ProtocolLanguage language, std::string_view hostname, bool utf8) {
  return lossy_payload(
      message_text(ProtocolTextKey::SERVER_ALREADY_LINKED, language, {{"hostname", hostname}}),
      utf8);
}

std::string render_server_not_found(ProtocolLanguage language, bool utf8) {
  return lossy_payload(fixed_text(ProtocolTextKey::SERVER_NOT_FOUND, language), utf8);
}

std::string render_no_linked_servers(ProtocolLanguage language, bool utf8) {
  return lossy_payload(fixed_text(ProtocolTextKey::NO_LINKED_SERVERS, language), utf8);
}

std::string render_ping_no_link(ProtocolLanguage language, bool utf8) {
  return lossy_payload(fixed_text(ProtocolTextKey::PING_NO_LINK, language), utf8);
}

std::string render_server_ping_failed(ProtocolLanguage language, bool utf8) {
  return lossy_payload(fixed_text(ProtocolTextKey::SERVER_PING_FAILED, language), utf8);
}

std::string render_server_ping_syntax(ProtocolLanguage language, bool utf8) {
  return lossy_payload(fixed_text(ProtocolTextKey::SERVER_PING_SYNTAX, language), utf8);
}

std::string render_linked_servers_heading(ProtocolLanguage language, std::string_view server,
                                          bool utf8) {
  return lossy_payload(
      message_text(ProtocolTextKey::LINKED_SERVERS_HEADING, language, {{"server", server}}), utf8);
}

std::string render_server_control_unavailable(ProtocolLanguage language, bool utf8) {
  return lossy_payload(fixed_text(ProtocolTextKey::SERVER_CONTROL_UNAVAILABLE, language), utf8);
}

std::string render_offline_server(ProtocolLanguage language, std::string_view target, bool utf8) {
  return lossy_payload(
      message_text(ProtocolTextKey::OFFLINE_SERVER, language, {{"target", target}}), utf8);
}

std::optional<std::string> render_browse_failed(ProtocolLanguage language, bool utf8) {
  return strict_payload(fixed_text(ProtocolTextKey::BROWSE_FAILED, language), utf8);
}

std::string render_shares_registering_notice(ProtocolLanguage language, bool utf8) {
  return lossy_payload(fixed_text(ProtocolTextKey::INITIAL_SHARES_PENDING, language), utf8);
}

std::string render_membership_gate(ProtocolLanguage language, bool utf8) {
  return lossy_payload(fixed_text(ProtocolTextKey::MEMBERSHIP_GATE_REQUIRED, language), utf8);
}

std::optional<std::string> render_share_10300(ProtocolLanguage language, bool utf8) {
  return strict_payload(fixed_text(ProtocolTextKey::SHARE_10300, language), utf8);
}

std::optional<std::string> render_invalid_search(ProtocolLanguage language, bool utf8) {
  return strict_payload(fixed_text(ProtocolTextKey::SHARE_INVALID_SEARCH, language), utf8);
}

std::optional<std::string> render_queue_leech(ProtocolLanguage language,
                                              std::string_view role_display_name, bool utf8) {
  return strict_payload(message_text(ProtocolTextKey::QUEUE_LEECH, language,
                                     {{"role_display_name", role_display_name}}),
                        utf8);
}

std::optional<std::string> render_transfer_leech(ProtocolLanguage language,
                                                 std::string_view role_display_name, bool utf8) {
  return strict_payload(message_text(ProtocolTextKey::TRANSFER_LEECH, language,
                                     {{"role_display_name", role_display_name}}),
                        utf8);
}

std::optional<std::string> render_transfer_firewall(ProtocolLanguage language, bool utf8) {
  return strict_payload(fixed_text(ProtocolTextKey::TRANSFER_FIREWALL, language), utf8);
}

std::optional<std::string> render_transfer_own_share(ProtocolLanguage language, bool utf8) {
  return strict_payload(fixed_text(ProtocolTextKey::TRANSFER_OWN_SHARE, language), utf8);
}

std::optional<std::string> render_direct_browse_leech(ProtocolLanguage language, bool utf8) {
  return strict_payload(fixed_text(ProtocolTextKey::DIRECT_BROWSE_LEECH, language), utf8);
}

std::optional<std::string> render_both_firewalled(ProtocolLanguage language,
                                                  std::string_view target, bool utf8) {
  return strict_payload(
      message_text(ProtocolTextKey::DIRECT_BROWSE_FIREWALL, language, {{"target", target}}), utf8);
}

std::optional<std::string> render_guild_transfer_refused(ProtocolLanguage language, bool utf8) {
  return strict_payload(fixed_text(ProtocolTextKey::GUILD_TRANSFER_REFUSED, language), utf8);
}

std::string render_user_offline(ProtocolLanguage language, std::string_view target, bool utf8) {
  return lossy_payload(message_text(ProtocolTextKey::OFFLINE2, language, {{"target", target}}),
                       utf8);
}

std::optional<std::string> render_user_not_currently_online(ProtocolLanguage language, bool utf8) {
  return strict_payload(fixed_text(ProtocolTextKey::WHOIS_OFFLINE, language), utf8);
}

std::optional<std::string> render_whois_unknown(ProtocolLanguage language,
                                                std::string_view username, bool utf8) {
  return strict_payload(
      message_text(ProtocolTextKey::WHOIS_UNKNOWN, language, {{"username", username}}), utf8);
}

} // namespace kestrum
