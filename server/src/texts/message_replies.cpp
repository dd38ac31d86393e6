/*
 * Builds protocol replies and notices in two steps. The text is rendered first, by fixed_text when
 * there is nothing to fill in and by message_text when there is; functions that take a utf8 flag
 * then pass it through lossy_payload or strict_payload. Functions without the flag stop after the
 * first step, so their result is text that has not been encoded. Because encoding runs over the
 * finished text, a character in an argument counts just as much as one in the template. The
 * returned string owns its bytes, so the views passed in need to live only until the call returns.
 */
#include "texts/message_replies.hpp"

#include "texts/message_forms.hpp"

namespace kestrum {

// Returns unencoded text, as the missing utf8 flag shows. The quoted names are the template's
// placeholders, so renaming one here means changing it in the texts of every language as well.
std::string render_ban_reason_changed_notice(ProtocolLanguage language, std::string_view actor,
                                             std::string_view target, std::string_view reason) {
  return message_text(ProtocolTextKey::BAN_REASON_CHANGED, language,
                      {{"actor", actor}, {"target", target}, {"reason", reason}});
}

// The temporary string from fixed_text lives until the end of the full expression, so the view
// that lossy_payload takes of it stays valid while it is encoded.
std::string render_ban_already_exists(ProtocolLanguage language, bool utf8) {
  return lossy_payload(fixed_text(ProtocolTextKey::BAN_ALREADY_EXISTS, language), utf8);
}

// Takes the same three arguments as the nuke and unregister notices and differs only in its key.
// An empty reason is passed on like any other value; no alternative text is chosen here.
std::string render_kill_notice(ProtocolLanguage language, std::string_view actor,
                               std::string_view target, std::string_view reason) {
  return message_text(ProtocolTextKey::USER_KILL_WALLOP, language,
                      {{"actor", actor}, {"target", target}, {"reason", reason}});
}

// Actor, target and reason are all string views, so swapping two of them at a call still compiles
// and names the wrong user in the notice.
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

// The key speaks of unregistering, but the same text serves level changes too, so a change to its
// wording affects both refusals. All four values go in before encoding, so an unsupported
// character in any of them becomes "?" and the reply is still produced.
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

// The sender is bound as "username" here, not as "actor" or "target" as in the other notices; the
// placeholder names must follow this key's template.
std::string render_chat_flood_notice(ProtocolLanguage language, std::string_view channel,
                                     std::string_view server_alias, std::string_view username) {
  return message_text(
      ProtocolTextKey::CHAT_FLOOD_WALLOP, language,
      {{"channel", channel}, {"server_alias", server_alias}, {"username", username}});
}

// Carries the level as a display name supplied by the caller; nothing here maps a numeric level to
// a name.
std::string render_register_notice(ProtocolLanguage language, std::string_view actor,
                                   std::string_view target, std::string_view level_name) {
  return message_text(ProtocolTextKey::REGISTER_WALLOP, language,
                      {{"actor", actor}, {"target", target}, {"level_name", level_name}});
}

// Echoes the name through the lossy encoding. For a CP932 session the name "José" comes out as
// "Jos?", since CP932 has no "é"; with utf8 set it is kept whole.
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

// The rejected name is quoted as given, with no trimming or length limit applied here, so the size
// of the reply grows with the input.
std::string render_invalid_user_name(ProtocolLanguage language, std::string_view username,
                                     bool utf8) {
  return lossy_payload(
      message_text(ProtocolTextKey::REGISTER_INVALID_USERNAME, language, {{"username", username}}),
      utf8);
}

// The level is taken as text rather than as a parsed value, so input that matches no known level
// can still be quoted back.
std::string render_invalid_user_level(ProtocolLanguage language, std::string_view level,
                                      bool utf8) {
  return lossy_payload(message_text(ProtocolTextKey::INVALID_LEVEL, language, {{"level", level}}),
                       utf8);
}

// Names both the actor and the target and stays unencoded, whereas render_password_changed is a
// fixed, already encoded confirmation that names nobody.
std::string render_password_changed_notice(ProtocolLanguage language, std::string_view actor,
                                           std::string_view target) {
  return message_text(ProtocolTextKey::ALTER_PASS_WALLOP, language,
                      {{"actor", actor}, {"target", target}});
}

std::string render_password_changed(ProtocolLanguage language, bool utf8) {
  return lossy_payload(fixed_text(ProtocolTextKey::SET_PASS_CHANGED, language), utf8);
}

// The port arrives already formatted as text, and neither it nor the comment is checked here;
// validation has to happen before this call.
std::string render_alter_port_notice(ProtocolLanguage language, std::string_view actor,
                                     std::string_view target, std::string_view port,
                                     std::string_view comment) {
  return message_text(ProtocolTextKey::ALTER_PORT_WALLOP, language,
                      {{"actor", actor}, {"target", target}, {"port", port}, {"comment", comment}});
}

// Takes the raw token, not a number, so that both "abc" and an out-of-range "70000" can be shown
// exactly as typed.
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

// Both tokens are inserted as passed, so the reply shows the caller's spelling of the user and the
// speed, not a normalised form.
std::string render_speed_already(ProtocolLanguage language, std::string_view target_token,
                                 std::string_view speed_token, bool utf8) {
  return lossy_payload(message_text(ProtocolTextKey::ALTER_SPEED_ALREADY, language,
                                    {{"target_token", target_token}, {"speed_token", speed_token}}),
                       utf8);
}

// Unlike render_invalid_port, this reply does not quote the offending value, because its text is
// rendered without arguments.
std::string render_invalid_speed(ProtocolLanguage language, bool utf8) {
  return lossy_payload(fixed_text(ProtocolTextKey::ALTER_SPEED_INVALID_SPEED, language), utf8);
}

// The value is inserted verbatim with no masking, so whatever the caller passes becomes readable
// in the notice.
std::string render_variable_changed_notice(ProtocolLanguage language, std::string_view actor,
                                           std::string_view variable, std::string_view value) {
  return message_text(ProtocolTextKey::CONFIG_VARIABLE_CHANGED_WALLOP, language,
                      {{"actor", actor}, {"variable", variable}, {"value", value}});
}

// Shares its key with render_permission_denied_payload. If the translated text holds a character
// the session cannot represent, this one yields nothing while the twin yields the text with "?" in
// its place, so callers here must test the optional before using it.
std::optional<std::string> render_permission_denied(ProtocolLanguage language, bool utf8) {
  return strict_payload(fixed_text(ProtocolTextKey::PERMISSION_DENIED_BODY, language), utf8);
}

std::string render_permission_denied_payload(ProtocolLanguage language, bool utf8) {
  return lossy_payload(fixed_text(ProtocolTextKey::PERMISSION_DENIED_BODY, language), utf8);
}

std::string render_wrong_argument_count(ProtocolLanguage language, bool utf8) {
  return lossy_payload(fixed_text(ProtocolTextKey::WRONG_NUMBER_OF_ARGUMENTS, language), utf8);
}

// The key belongs to the share texts, although the function name is general; rewording it changes
// the reply wherever this function is used.
std::optional<std::string> render_invalid_arguments(ProtocolLanguage language, bool utf8) {
  return strict_payload(fixed_text(ProtocolTextKey::SHARE_INVALID_ARGUMENTS, language), utf8);
}

std::optional<std::string> render_already_logged_in(ProtocolLanguage language, bool utf8) {
  return strict_payload(fixed_text(ProtocolTextKey::ALREADY_LOGGED_IN, language), utf8);
}

// Strictness covers the arguments too: one unrepresentable character in client_info makes the
// whole result empty, even when the template itself encodes without trouble.
std::optional<std::string> render_duplicate_login_attempt(ProtocolLanguage language,
                                                          std::string_view client_info,
                                                          std::string_view source_ip, bool utf8) {
  return strict_payload(message_text(ProtocolTextKey::DUPLICATE_LOGIN_ATTEMPT, language,
                                     {{"client_info", client_info}, {"source_ip", source_ip}}),
                        utf8);
}

// Lossy on purpose of its type: a reason with unsupported characters still gives a complete
// notice, with "?" in place of those characters, so the caller has no empty case to handle.
std::string render_channel_kick_notice(ProtocolLanguage language, std::string_view actor,
                                       std::string_view target, std::string_view channel,
                                       std::string_view reason, bool utf8) {
  return lossy_payload(
      message_text(
          ProtocolTextKey::CHANNEL_KICK, language,
          {{"actor", actor}, {"target", target}, {"channel", channel}, {"reason", reason}}),
      utf8);
}

// The topic is free text of the caller's choosing and is inserted whole; the level is again a
// ready-made string.
std::string render_channel_topic_notice(ProtocolLanguage language, std::string_view actor,
                                        std::string_view channel, std::string_view level,
                                        std::string_view topic, bool utf8) {
  return lossy_payload(
      message_text(ProtocolTextKey::CHANNEL_TOPIC, language,
                   {{"actor", actor}, {"channel", channel}, {"level", level}, {"topic", topic}}),
      utf8);
}

// In contrast to the kick and topic notices, this one is strict. An inviter or channel name that
// the session cannot represent gives an empty result instead of an altered name.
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

// The kill, delink and remove refusals share the single "hostname" placeholder and differ only by
// key, so choosing the wrong function shows only in the wording.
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

// Does not name the server that was looked for, unlike the hostname replies above.
std::string render_server_not_found(ProtocolLanguage language, bool utf8) {
  return lossy_payload(fixed_text(ProtocolTextKey::SERVER_NOT_FOUND, language), utf8);
}

std::string render_server_control_unavailable(ProtocolLanguage language, bool utf8) {
  return lossy_payload(fixed_text(ProtocolTextKey::SERVER_CONTROL_UNAVAILABLE, language), utf8);
}

std::string render_shares_registering_notice(ProtocolLanguage language, bool utf8) {
  return lossy_payload(fixed_text(ProtocolTextKey::INITIAL_SHARES_PENDING, language), utf8);
}

std::string render_membership_gate(ProtocolLanguage language, bool utf8) {
  return lossy_payload(fixed_text(ProtocolTextKey::MEMBERSHIP_GATE_REQUIRED, language), utf8);
}

// The role name is the only variable part, and it can decide the outcome: with a CP932 session, a
// role name holding an unsupported character leaves the caller with no payload.
std::optional<std::string> render_transfer_leech(ProtocolLanguage language,
                                                 std::string_view role_display_name, bool utf8) {
  return strict_payload(message_text(ProtocolTextKey::TRANSFER_LEECH, language,
                                     {{"role_display_name", role_display_name}}),
                        utf8);
}

// With no arguments, whether this yields a payload depends only on the language's text and the
// utf8 flag, not on the user or the transfer.
std::optional<std::string> render_transfer_firewall(ProtocolLanguage language, bool utf8) {
  return strict_payload(fixed_text(ProtocolTextKey::TRANSFER_FIREWALL, language), utf8);
}

std::optional<std::string> render_transfer_own_share(ProtocolLanguage language, bool utf8) {
  return strict_payload(fixed_text(ProtocolTextKey::TRANSFER_OWN_SHARE, language), utf8);
}

std::optional<std::string> render_direct_browse_leech(ProtocolLanguage language, bool utf8) {
  return strict_payload(fixed_text(ProtocolTextKey::DIRECT_BROWSE_LEECH, language), utf8);
}

// Uses the direct browse key, and binds only the other user's name. For a CP932 session a target
// such as "José" gives no payload, where a lossy reply would have shown "Jos?".
std::optional<std::string> render_both_firewalled(ProtocolLanguage language,
                                                  std::string_view target, bool utf8) {
  return strict_payload(
      message_text(ProtocolTextKey::DIRECT_BROWSE_FIREWALL, language, {{"target", target}}), utf8);
}

std::optional<std::string> render_guild_transfer_refused(ProtocolLanguage language, bool utf8) {
  return strict_payload(fixed_text(ProtocolTextKey::GUILD_TRANSFER_REFUSED, language), utf8);
}

// The text comes from the whois key, so an edit made for whois replies also changes this one.
std::optional<std::string> render_user_not_currently_online(ProtocolLanguage language, bool utf8) {
  return strict_payload(fixed_text(ProtocolTextKey::WHOIS_OFFLINE, language), utf8);
}

} // namespace kestrum
