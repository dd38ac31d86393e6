/*
 * Builds the field tables for the channel, console, client blocklist and filename blocklist
 * settings. Each table is made on the first call of its json_type() and shared by later calls. All
 * four refuse unknown keys, so a misspelt key is an error and not a setting silently ignored.
 */
#include "documents/admin_api/channel_documents.hpp"

namespace kestrum::admin_api {

const JsonDocumentType<ChannelSettingsDocument>& ChannelSettingsDocument::json_type() {
  using D = ChannelSettingsDocument;
  // Keys marked defaulted() may be left out and then keep the member's initial value; an explicit
  // null is still refused. The marks go by group: all the forceEnter and channelLog keys have one,
  // while none of the chatFlood or keywordFileAutojoin keys do. So a body without forceEnterRules
  // can decode, but one that sends chatFloodEnabled must send the other chatFlood keys with it. A
  // caller cannot tell a left-out key from one sent with its default. The table states no ranges
  // for the caps, counts and limits, and no links between keys.
  static const JsonDocumentType<D> type(
      "ChannelSettingsDocument", JsonUnknownKeys::Reject,
      {
          json_field<&D::show_operators>("showOperators"),
          json_field<&D::invite_alias>("inviteAlias"),
          json_field<&D::policy_revision>("policyRevision"),
          json_field<&D::user_channel_membership_cap>("userChannelMembershipCap"),
          json_field<&D::server_channel_count_cap>("serverChannelCountCap"),
          json_field<&D::channel_message_byte_limit>("channelMessageByteLimit"),
          json_field<&D::channel_creation_enabled>("channelCreationEnabled"),
          json_field<&D::anonymous_leech_identity>("anonymousLeechIdentity").defaulted(),
          json_field<&D::anonymous_user_cap>("anonymousUserCap").defaulted(),
          json_field<&D::channel_rtf_enabled>("channelRtfEnabled"),
          json_field<&D::prepend_channel_hash>("prependChannelHash").defaulted(),
          json_field<&D::listall_for_users>("listallForUsers").defaulted(),
          json_field<&D::keyword_file_autojoin_enabled>("keywordFileAutojoinEnabled"),
          json_field<&D::keyword_file_autojoin_prefix>("keywordFileAutojoinPrefix"),
          json_field<&D::force_enter_enabled>("forceEnterEnabled").defaulted(),
          json_field<&D::force_enter_confinement_enabled>("forceEnterConfinementEnabled")
              .defaulted(),
          json_field<&D::force_enter_membership_gate_enabled>("forceEnterMembershipGateEnabled")
              .defaulted(),
          json_field<&D::force_enter_exclude_from_membership_gate>(
              "forceEnterExcludeFromMembershipGate")
              .defaulted(),
          json_field<&D::force_enter_rules>("forceEnterRules").defaulted(),
          json_field<&D::chat_flood_enabled>("chatFloodEnabled"),
          json_field<&D::chat_flood_window_seconds>("chatFloodWindowSeconds"),
          json_field<&D::chat_flood_same_message_count>("chatFloodSameMessageCount"),
          json_field<&D::chat_flood_total_message_count>("chatFloodTotalMessageCount"),
          json_field<&D::chat_flood_mute_minutes>("chatFloodMuteMinutes"),
          json_field<&D::chat_timestamp>("chatTimestamp").defaulted(),
          json_field<&D::channel_log_enabled>("channelLogEnabled").defaulted(),
          json_field<&D::channel_log_retention_days>("channelLogRetentionDays").defaulted(),
      });
  return type;
}

const JsonDocumentType<ConsoleSettingsDocument>& ConsoleSettingsDocument::json_type() {
  using D = ConsoleSettingsDocument;
  // Neither key is defaulted(), so a client that wants to change the speed alone still sends the
  // username with it.
  static const JsonDocumentType<D> type("ConsoleSettingsDocument", JsonUnknownKeys::Reject,
                                        {
                                            json_field<&D::console_username>("consoleUsername"),
                                            json_field<&D::console_speed>("consoleSpeed"),
                                        });
  return type;
}

const JsonDocumentType<ClientBlocklistSettingsDocument>&
ClientBlocklistSettingsDocument::json_type() {
  using D = ClientBlocklistSettingsDocument;
  // rules has no defaulted() mark, unlike forceEnterRules in ChannelSettingsDocument, so a body of
  // {} does not stand for an empty list.
  static const JsonDocumentType<D> type("ClientBlocklistSettingsDocument", JsonUnknownKeys::Reject,
                                        {json_field<&D::rules>("rules")});
  return type;
}

const JsonDocumentType<FilenameBlocklistSettingsDocument>&
FilenameBlocklistSettingsDocument::json_type() {
  using D = FilenameBlocklistSettingsDocument;
  // The switch travels with the rules, and neither has a default: turning the list off means
  // sending the rules again along with "enabled":false.
  static const JsonDocumentType<D> type("FilenameBlocklistSettingsDocument",
                                        JsonUnknownKeys::Reject,
                                        {
                                            json_field<&D::rules>("rules"),
                                            json_field<&D::enabled>("enabled"),
                                        });
  return type;
}

} // namespace kestrum::admin_api
