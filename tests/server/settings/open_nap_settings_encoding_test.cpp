#include "settings/open_nap_settings_encoding.hpp"

#include <string>

#include <gtest/gtest.h>

#include "settings/runtime_settings_normalization.hpp"
#include "settings/runtime_settings_setters.hpp"

namespace kestrum {
namespace {

using SettingsErrorKind = OpenNapSettingsError::Kind;

const std::string kHash =
    "$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$aGFzaGhhc2hoYXNoaGFzaGhhc2hoYXNoaGFzaGhhc2g";
const std::string kOtherHash =
    "$argon2id$v=19$m=19456,t=2,p=1$c2FsdDI$aGFzaGhhc2hoYXNoaGFzaGhhc2hoYXNoaGFzaGhhc2g";

// A record in which every stored value differs from what a new installation holds.
OpenNapSettings unusual_settings() {
  auto base = default_open_nap_settings("round.example");
  EXPECT_TRUE(base.has_value());
  OpenNapRuntimeSettings r = base.value_or(OpenNapRuntimeSettings{});
  r.endpoints = {ListenerEndpoint{*parse_ip_address("::1"), 9000},
                 ListenerEndpoint{*parse_ip_address("192.0.2.1"), 8888}};
  r.max_sessions = 1234;
  r.max_payload = 4096;
  r.login_timeout = SettingsDuration::from_millis(12'345);
  r.max_connections_per_ip = 9;
  r.new_logins_per_minute = 33;
  r.reconnect_cooldown_enabled = false;
  r.max_ignore_list_entries = 40;
  r.max_hotlist_entries = 41;
  r.default_ban_timeout_secs = 3600;
  r.stats_push_secs = 120;
  r.tcp_keepalive = {30, 5};
  r.server_liveness_probe.reply_timeout_ms = 2000;
  r.xkp_hash_proof.reply_timeout_secs = 20;
  r.xkp_compression.min_bytes = 1024;
  r.client_payload_limits = {4000, 5000};
  r.protocol_locale = ProtocolLocale::English;
  r.protocol_language_name = "en-GB";
  r.display_name = "Round_Trip";
  r.console_username = "Op-1";
  r.console_speed = 3;
  r.login_notice_enabled = true;
  r.login_message_sender = "Bot";
  r.login_notice_body = "hi";
  r.motd = "line1\nline2";
  r.role_display_names = RoleDisplayNames::from_labels({"L", "U", "M", "A", "Gold", "C"});
  r.allow_unregistered = true;
  r.unregistered_level = UserLevel::Leech;
  r.allow_register = true;
  r.allow_two_byte_username = true;
  r.common_password = kHash;
  r.retained_common_password_hash = kOtherHash;
  r.remote_admin_ok = true;
  r.remote_admin_password_hash = kHash;
  r.password_minimum_length_enabled = false;
  r.password_minimum_length = 9;
  r.user_id_blacklist_enabled = false;
  r.filename_blocklist_enabled = false;
  r.search_default_results = 50;
  r.search_owner_result_cap.reset();
  r.remote_search_enabled = false;
  r.remote_search_max_results = 70;
  r.combined_query_rate_limit = 3;
  r.browse_max_results = 80;
  r.remote_browse_max_results = 90;
  r.drop_search_results = false;
  r.drop_search_requests = false;
  r.drop_browse_results = false;
  r.drop_browse_requests = false;
  r.listall_for_users = true;
  r.share_per_user_cap = 5;
  r.share_server_total_cap = 6;
  r.share_search_paused = true;
  r.min_share_ban_files = 1;
  r.min_share_ban_bytes = 2;
  r.min_share_leech_files = 3;
  r.min_share_leech_bytes = 4;
  r.min_share_grace_secs = 60;
  r.min_share_ban_combination = MinShareCombination::And;
  r.min_share_leech_combination = MinShareCombination::And;
  r.block_allow_share = true;
  r.block_allow_share_admins = true;
  r.show_operators = true;
  r.old_op_say = true;
  r.force_invite_command = "summon";
  r.keyword_file_autojoin_enabled = false;
  r.keyword_file_autojoin_prefix = "kw";
  r.channel_rtf_enabled = true;
  r.prepend_channel_hash = false;
  r.force_enter = ForceEnterSettings{
      true, false, true, true, {ForceEnterRule{"#a", {ForceEnterLevel::User}}}, 20};
  r.chat_timestamp = false;
  r.channel_log_enabled = false;
  r.channel_log_retention_days = 30;
  r.retention_days = 31;
  r.private_message_byte_limit = 100;
  r.enable_msgserv = false;
  r.announcement_enabled = true;
  r.announcement_interval_days = 2;
  r.announcement_max_deliveries = 3;
  r.announcement_sender = "News";
  r.announcement_body = "body";
  r.announcement_revision = 7;
  r.chat_flood_enabled = false;
  r.chat_flood_window_seconds = 1;
  r.chat_flood_same_message_count = 2;
  r.chat_flood_total_message_count = 3;
  r.chat_flood_mute_minutes = 4;
  r.leech_history_persistence = true;
  r.local2global_moderator_only = true;
  r.local2global_external_address = Ipv4Octets{203, 0, 113, 9};
  r.consent = ConsentSettings{{true, false, true, false, 1, 2, 3}, "Type {phrase}", "yes"};
  r.transfer_request_limit_enabled = true;
  r.transfer_request_window_minutes = 4;
  r.transfer_request_count = 5;
  r.transfer_request_block_duration = 6;
  r.transfer_request_block_unit = TransferRequestBlockUnit::Minutes;
  r.transfer_request_ban_minutes = 7;
  r.block_transfer_port = true;
  r.blocked_transfer_ports = {1};
  r.enable_trap_port = true;
  r.trap_ports = {2, 3};
  r.client_block_rules = {ClientBlockRule{true, "bad", ClientBlockMatchMode::Prefix, "no", "c"}};
  r.update_check_enabled = false;
  r.update_check_endpoint = "https://updates.example/check";
  r.extended_report_enabled = true;
  r.extended_report_hide_small_or_hub = false;
  r.extended_report_true_stats = true;
  r.extended_report_port = 2000;
  r.startup_browser_enabled = true;
  r.upnp_enabled = true;
  return OpenNapSettings{std::move(r), 6, ServerId{0x6f, 0x1c, 0x8a}};
}

TEST(OpenNapSettingsEncoding, EveryStoredValueLoadsBack) {
  const OpenNapSettings settings = unusual_settings();
  const auto texts = encode_open_nap_settings(settings);
  ASSERT_TRUE(texts.has_value());
  EXPECT_EQ(texts->listeners, R"({"endpoints":[{"address":"::1","port":9000},)"
                              R"({"address":"192.0.2.1","port":8888}]})");
  const auto loaded =
      normalize_runtime_document({texts->listeners, 6}, {texts->runtime, 6},
                                 {R"({"serverId":"6f1c8a00-0000-0000-0000-000000000000"})", 1});
  ASSERT_TRUE(loaded.has_value()) << error_debug(loaded.error());
  EXPECT_EQ(*loaded, settings);

  // The reserved keys follow the labels; the retired and older keys are not written.
  const auto document = deserialize_runtime_document(texts->runtime);
  ASSERT_TRUE(document.has_value());
  EXPECT_EQ(document->role_reserved_keys,
            (std::vector<std::string>{"leech", "user", "moderator", "admin", "elite", "console",
                                      "l", "u", "m", "a", "gold", "c"}));
  for (std::string_view key : {"inviteAlias", "inviteAliases", "maxNewLoginsPerSecond",
                               "announcementSenderKey", "connectionLimitExceptions"}) {
    EXPECT_EQ(texts->runtime.find(key), std::string::npos) << key;
  }
}

TEST(OpenNapSettingsEncoding, OneMapOfBothDocuments) {
  const OpenNapSettings settings = unusual_settings();
  const auto map = open_nap_settings_json_map(settings);
  ASSERT_TRUE(map.has_value());
  const auto runtime = JsonValue::from_json_text(encode_open_nap_settings(settings)->runtime);
  ASSERT_TRUE(runtime.has_value());
  EXPECT_EQ(map->size(), runtime->if_object()->size() + 1);
  EXPECT_EQ(map->at("endpoints").to_json_text(), R"([{"address":"::1","port":9000},)"
                                                 R"({"address":"192.0.2.1","port":8888}])");
  EXPECT_EQ(map->at("serverFqdn").to_json_text(), R"("round.example")");
}

TEST(OpenNapSettingsEncoding, ALoginTimeoutBeyondMillisecondsIsRefused) {
  OpenNapSettings settings = unusual_settings();
  settings.runtime.login_timeout = SettingsDuration{UINT64_MAX / 1000 + 1, 0};
  EXPECT_EQ(encode_open_nap_settings(settings).error().kind, SettingsErrorKind::InvalidSettings);
  EXPECT_EQ(open_nap_settings_json_map(settings).error().kind, SettingsErrorKind::InvalidSettings);
}

} // namespace
} // namespace kestrum
