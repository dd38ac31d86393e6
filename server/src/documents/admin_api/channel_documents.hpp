#pragma once

// The settings documents of the channels, the console identity and the two block lists
// (settings_documents.hpp gives the reading and writing rules and the marks used here).
// All refuse unknown keys, and so do their nested rules.
//
//   ChannelSettingsDocument   27 keys: showOperators bool, inviteAlias string,
//                             policyRevision u64 (the channel runtime policy's own),
//                             userChannelMembershipCap u8, serverChannelCountCap u16,
//                             channelMessageByteLimit u16, channelCreationEnabled bool,
//                             anonymousLeechIdentity bool default true,
//                             anonymousUserCap u16 default 1000, channelRtfEnabled bool,
//                             prependChannelHash bool default true, listallForUsers bool
//                             default false, keywordFileAutojoinEnabled bool,
//                             keywordFileAutojoinPrefix string, forceEnterEnabled bool
//                             default false, forceEnterConfinementEnabled bool default
//                             true, forceEnterMembershipGateEnabled bool default false,
//                             forceEnterExcludeFromMembershipGate bool default false,
//                             forceEnterRules [ForceEnterRule] default [],
//                             chatFloodEnabled bool, chatFloodWindowSeconds u32,
//                             chatFloodSameMessageCount u32, chatFloodTotalMessageCount
//                             u32, chatFloodMuteMinutes u32, chatTimestamp bool default
//                             true, channelLogEnabled bool default true,
//                             channelLogRetentionDays u32 default 90
//   ConsoleSettingsDocument   consoleUsername string, consoleSpeed u8
//   ClientBlocklistSettingsDocument  rules [ClientBlockRule]
//   FilenameBlocklistSettingsDocument  rules [string], enabled bool; its revision is the
//                             block list's own
// ForceEnterRule and ClientBlockRule are the records of force_enter_settings.hpp and
// client_block_rules.hpp. Pure.

#include <cstdint>
#include <string>
#include <vector>

#include "documents/client_block_rules.hpp"
#include "documents/force_enter_settings.hpp"
#include "json/json_document.hpp"

namespace kestrum::admin_api {

struct ChannelSettingsDocument {
  bool show_operators = false;
  std::string invite_alias;
  std::uint64_t policy_revision = 0;
  std::uint8_t user_channel_membership_cap = 0;
  std::uint16_t server_channel_count_cap = 0;
  std::uint16_t channel_message_byte_limit = 0;
  bool channel_creation_enabled = false;
  bool anonymous_leech_identity = true;
  std::uint16_t anonymous_user_cap = 1000;
  bool channel_rtf_enabled = false;
  bool prepend_channel_hash = true;
  bool listall_for_users = false;
  bool keyword_file_autojoin_enabled = false;
  std::string keyword_file_autojoin_prefix;
  bool force_enter_enabled = false;
  bool force_enter_confinement_enabled = true;
  bool force_enter_membership_gate_enabled = false;
  bool force_enter_exclude_from_membership_gate = false;
  std::vector<ForceEnterRule> force_enter_rules;
  bool chat_flood_enabled = false;
  std::uint32_t chat_flood_window_seconds = 0;
  std::uint32_t chat_flood_same_message_count = 0;
  std::uint32_t chat_flood_total_message_count = 0;
  std::uint32_t chat_flood_mute_minutes = 0;
  bool chat_timestamp = true;
  bool channel_log_enabled = true;
  std::uint32_t channel_log_retention_days = 90;

  friend bool operator==(const ChannelSettingsDocument&, const ChannelSettingsDocument&) = default;
  static const JsonDocumentType<ChannelSettingsDocument>& json_type();
};

struct ConsoleSettingsDocument {
  std::string console_username;
  std::uint8_t console_speed = 0;

  friend bool operator==(const ConsoleSettingsDocument&, const ConsoleSettingsDocument&) = default;
  static const JsonDocumentType<ConsoleSettingsDocument>& json_type();
};

struct ClientBlocklistSettingsDocument {
  std::vector<ClientBlockRule> rules;

  friend bool operator==(const ClientBlocklistSettingsDocument&,
                         const ClientBlocklistSettingsDocument&) = default;
  static const JsonDocumentType<ClientBlocklistSettingsDocument>& json_type();
};

struct FilenameBlocklistSettingsDocument {
  std::vector<std::string> rules;
  bool enabled = false;

  friend bool operator==(const FilenameBlocklistSettingsDocument&,
                         const FilenameBlocklistSettingsDocument&) = default;
  static const JsonDocumentType<FilenameBlocklistSettingsDocument>& json_type();
};

} // namespace kestrum::admin_api
