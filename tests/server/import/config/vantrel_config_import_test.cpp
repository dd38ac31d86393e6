#include "import/config/vantrel_config_import.hpp"

#include <gtest/gtest.h>

#include "import/config/vantrel_known_keys.hpp"
#include "persistence/passwords/password_hash.hpp"
#include "settings/runtime_settings_setters.hpp"
#include "../vantrel_ini_fixture.hpp"

namespace kestrum {
namespace {

using vantrel_fixture::ini;
using vantrel_fixture::IniLine;
using ImportTestReason = ConfigKeyReason::Kind;

// A configuration holding every known key with a usable value (and LoginIMEnabled,
// which is checked but not counted).
std::vector<IniLine> every_known_key() {
  std::vector<IniLine> lines{
      {"Server", "Ports", "8888 6699"},
      {"Server", "ReportHost", "nap.example"},
      {"Server", "SocketsInterface", ""},
      {"Server", "TimeoutLogin", "120000"},
      {"Server", "RegisteredOnly", "1"},
      {"Server", "Language", "english"},
      {"Server", "MaxConnections", "500"},
      {"Server", "MaxAccept", "30"},
      {"Server", "ReconnectDelay", "1"},
      {"Server", "LoginPass", ""},
      {"Server", "Stats", "30000"},
      {"Server", "MaxHotList", "100"},
      {"Server", "MaxIgnoreList", "64"},
      {"Server", "MaxClones", "4"},
      {"Server", "MaxSearchesPM", "10"},
      {"Server", "DefSearchResults", "200"},
      {"Server", "MaxSearchResults", "200"},
      {"Server", "MaxRemoteSearchResults", "300"},
      {"Server", "DisableRemoteSearch", "0"},
      {"Server", "MaxBrowseResults", "100"},
      {"Server", "MaxRemoteBrowseResults", "50"},
      {"Server", "NetworkHub", "0"},
      {"Server", "SyncRegistered", "1"},
      {"Server", "SyncBans", "0"},
      {"Server", "NoregistLeech", "0"},
      {"Server", "NoSaveLeech", "1"},
      {"Server", "VersionCheck", "0"},
      {"Console", "User", "Operator"},
      {"Console", "Speed", "5"},
      {"Console", "UserMode", "528"},
      {"Log", "Login", "1"},
      {"Log", "Search", "0"},
      {"Log", "Transfers", "1"},
      {"Servers", "AcceptRemoteUserRegistrations", "0"},
      {"Share", "Allow", "1"},
      {"Share", "MaxShare", "5000"},
      {"Share", "ServerFilesLimit", "0"},
      {"Share", "MinShare", "10"},
      {"Share", "MinShareDelay", "120000"},
      {"Share", "MinShareSize", "100"},
      {"Share", "SearchDomShare", "500"},
      {"Share", "SearchSearchBlockShare", "600"},
      {"Share", "Local2GlobalLevel", "1"},
      {"Share", "EnableRating", "1"},
      {"Share", "AllBlock_NotJoinChannel", "1"},
      {"Share", "AllBlock_ExceptForceChannel", "1"},
      {"Share", "AutoBanByFilename", "1"},
      {"Share", "AutoBanByFilenameText", "virus|worm|virus"},
      {"Share", "RatingMod", "0"},
      {"Channels", "AllowCreate", "1"},
      {"Channels", "MaxChannels", "5"},
      {"Channels", "MaxChannelsTotal", "200"},
      {"Channels", "MaxChatMessage", "1024"},
      {"Channels", "ShowOperators", "1"},
      {"Channels", "FloodRepeat", "8"},
      {"Channels", "FloodSame", "3"},
      {"Channels", "FloodEnabled", "1"},
      {"Channels", "ForceEnter", "1"},
      {"Channels", "ForceEnterChannel", "lobby"},
      {"Channels", "ForceEnterFuriwake", "0"},
      {"Channels", "IRCStyle", "1"},
      {"Channels", "TimeStamp", "0"},
      {"Channels", "ChannelsFuriwakeText", "kw_"},
      {"Channels", "rtf_enable", "0"},
      {"Channels", "SaveChannelLog", "1"},
      {"Channels", "ForceEnterChannel2", "help"},
      {"Channels", "ForceEnter_0", "0"},
      {"Channels", "ForceEnter_1", "1"},
      {"Channels", "ForceEnter_2", "1"},
      {"Channels", "ForceEnter_3", "1"},
      {"Channels", "ForceEnter_4", "1"},
      {"Channels", "ForceEnter2_0", "1"},
      {"Channels", "ForceEnter2_1", "0"},
      {"Channels", "ForceEnter2_2", "0"},
      {"Channels", "ForceEnter2_3", "0"},
      {"Channels", "ForceEnter2_4", "0"},
      {"Channels", "NoLeechSecret", "0"},
      {"Levels", "Leech", "L0"},
      {"Levels", "User", "U1"},
      {"Levels", "Moderator", "M2"},
      {"Levels", "Admin", "A3"},
      {"Levels", "Elite", "E4"},
      {"Levels", "Console", "C5"},
      {"Blocked", "Floodster", "1"},
      {"Blocked", "CustomMessage", "bye"},
      {"Blocked", "UseCustomMessage", "1"},
      {"Announcements", "Enabled", "0"},
      {"Announcements", "User", "Herald"},
      {"NewReport", "Enabled", "1"},
      {"NewReport", "Port", "1228"},
      {"NewReport", "HideHub", "0"},
      {"NewReport", "Attest_Enable", "0"},
      {"NewReport", "Attest_Cnt", "3"},
      {"NewReport", "Attest_Upload", "1"},
      {"NewReport", "Attest_Day", "14"},
      {"NewReport", "Attest_Write", "1"},
      {"Other", "LoginIMEnabled", "0"},
      {"Other", "LoginIMUser", "Greeter"},
      {"Other", "RestrictSearchResultPerUser", "1"},
      {"Other", "MaxSearchResultPerUser", "50"},
      {"Other", "DengonEnabled", "0"},
      {"Other", "KankinEnabled", "1"},
      {"Other2", "EnableRedirect", "1"},
      {"Other2", "RedirectPort", "8875"},
      {"Other2", "BlockIdNameEnabled", "1"},
      {"Other2", "KankinEnabled", "1"},
      {"Other2", "RedirectedServer", "peer.example:8888"},
      {"Other2", "RedirectedServerCheckList", "1"},
      {"Other5", "EnableRating", "1"},
      {"Other5", "RatingThreshold", "7"},
      {"Other5", "RatingDefault", "20"},
      {"Other5", "RatingSearch", "1"},
      {"Other5", "RatingDown", "5"},
      {"Other5", "RatingUp", "6"},
      {"Other5", "BlockIdNameEnabled", "1"},
      {"Other5", "RatingMod", "0"},
      {"Other5", "BlockIdName", "spam"},
      {"Other6", "BlockPassword", "123456 password"},
      {"Other6", "BlockPasswordLengthEnable", "1"},
      {"Other6", "BlockPasswordLength", "6"},
      {"Other7", "TarnID_Enable", "1"},
      {"Other7", "TarnID_Key", "k3y"},
  };
  for (int i = 0; i < 32; ++i) {
    lines.push_back({"Blocked", "CustomClient" + std::to_string(i), "Client" + std::to_string(i)});
  }
  return lines;
}

std::vector<IniLine> config_with_value(std::vector<IniLine> lines, const IniLine& line) {
  for (auto& existing : lines) {
    if (existing.section == line.section && existing.key == line.key) {
      existing.value = line.value;
      return lines;
    }
  }
  lines.push_back(line);
  return lines;
}

VantrelConfigInputs no_host() {
  return VantrelConfigInputs{std::nullopt, std::nullopt,
                             [] { return std::optional<std::string>{}; }};
}

TEST(VantrelConfigImport, EveryKnownKeyGivesTheCompleteRecord) {
  const auto imported = parse_vantrel_config(ini(every_known_key()), no_host()).value();
  const auto& runtime = imported.settings.runtime;
  EXPECT_EQ(imported.recognised_keys, kKnownConfigKeyCount);
  EXPECT_EQ(runtime.server_fqdn, "nap.example");
  ASSERT_EQ(runtime.endpoints.size(), 2u);
  EXPECT_EQ(runtime.endpoints[1].port, 6699u);
  EXPECT_EQ(runtime.max_sessions, 500u);
  EXPECT_EQ(runtime.login_timeout, SettingsDuration::from_millis(120000));
  EXPECT_EQ(runtime.protocol_locale, ProtocolLocale::English);
  EXPECT_EQ(runtime.max_payload, 65535u);
  EXPECT_EQ(runtime.stats_push_secs, 30u);
  EXPECT_EQ(runtime.search_default_results, 200u);
  EXPECT_EQ(runtime.remote_browse_max_results, 50u);
  EXPECT_EQ(runtime.search_owner_result_cap, 50u);
  EXPECT_EQ(runtime.console_username, "Operator");
  EXPECT_EQ(runtime.role_display_names.labels[3], "A3");
  EXPECT_EQ(runtime.announcement_sender, "Herald");
  EXPECT_EQ(runtime.login_message_sender, "Greeter");
  EXPECT_EQ(runtime.share_per_user_cap, 5000u);
  EXPECT_EQ(runtime.min_share_ban_bytes, 100u * 1048576);
  EXPECT_EQ(runtime.min_share_grace_secs, 120u);
  EXPECT_EQ(runtime.chat_flood_window_seconds, 10u);
  EXPECT_EQ(runtime.chat_flood_same_message_count, 3u);
  EXPECT_TRUE(runtime.force_enter.enabled);
  EXPECT_TRUE(runtime.force_enter.membership_gate_enabled);
  EXPECT_TRUE(runtime.extended_report_enabled);
  EXPECT_EQ(runtime.consent.mistype_ban_attempts, 3u);
  EXPECT_EQ(runtime.consent.retention_days, 14u);
  EXPECT_EQ(runtime.password_minimum_length, 6u);
  EXPECT_FALSE(runtime.update_check_enabled);
  EXPECT_FALSE(runtime.leech_history_persistence);
  EXPECT_EQ(runtime.client_block_rules.size(), 33u);
  EXPECT_EQ(runtime.client_block_rules.front().rejection_message, "bye");
  EXPECT_EQ(runtime.default_ban_timeout_secs, 604800u);
  EXPECT_EQ(runtime.retained_common_password_hash, std::nullopt);
  EXPECT_TRUE(runtime.console_username.size() > 0);

  EXPECT_EQ(imported.channels.force_enter_channels.size(), 2u);
  EXPECT_EQ(imported.channels.force_enter_channels[0].definition.name(), "#lobby");
  EXPECT_EQ(imported.channels.force_enter_channels[0].definition.member_limit(), 500u);
  EXPECT_EQ(imported.share.filename_rule_count, 2u);
  EXPECT_EQ(imported.share.filename_rule_duplicates, 1u);
  EXPECT_EQ(imported.rating.points.initial_grant, 20);
  EXPECT_EQ(imported.redirect.redirect_entries,
            (std::vector<RedirectEntry>{{"peer.example:8888", true}}));
  EXPECT_EQ(imported.blocks.user_id_fragments, (std::vector<std::string>{"spam"}));
  EXPECT_EQ(imported.log_output.admin_actions, (std::set<std::string>{"KILL", "MBAN"}));
  EXPECT_FALSE(imported.log_output.search);
  EXPECT_EQ(imported.key_login_key, "k3y");
  EXPECT_FALSE(imported.links.hub_mode);
  EXPECT_TRUE(imported.links.sync_registered);
  EXPECT_FALSE(imported.links.sync_bans);
  EXPECT_FALSE(imported.links.accept_remote_users);
  EXPECT_TRUE(imported.extra.empty());
  EXPECT_EQ(imported.skipped_port_words, 0u);
}

TEST(VantrelConfigImport, EachFaultyKeyIsTheOneReported) {
  struct Case {
    IniLine line;
    ImportTestReason reason;
    ConfigKeyName related{};
    std::uint64_t item = 0;
  };
  const Case cases[] = {
      {{"Server", "Ports", "0 8888"}, ImportTestReason::FirstPortWordDropped},
      {{"Server", "ReportHost", "a\"b"}, ImportTestReason::DoubleQuote},
      {{"Server", "SocketsInterface", "any"}, ImportTestReason::NotIpv4Address},
      {{"Server", "TimeoutLogin", "1500"}, ImportTestReason::NotWholeSeconds},
      {{"Server", "RegisteredOnly", "2"}, ImportTestReason::Not0Or1},
      {{"Server", "Language", "English"}, ImportTestReason::UnknownLanguage},
      {{"Server", "MaxConnections", "0"}, ImportTestReason::OutOfRange},
      {{"Server", "MaxConnections", "1"}, ImportTestReason::TooSmallForForceEnterChannel},
      {{"Server", "MaxAccept", "65536"}, ImportTestReason::OutOfRange},
      {{"Server", "LoginPass", "a b"}, ImportTestReason::NotGraphicAscii},
      {{"Server", "Stats", "x"}, ImportTestReason::NotInteger},
      {{"Server", "MaxHotList", "-1"}, ImportTestReason::OutOfRange},
      {{"Server", "MaxIgnoreList", "257"}, ImportTestReason::OutOfRange},
      {{"Server", "MaxClones", "257"}, ImportTestReason::OutOfRange},
      {{"Server", "MaxSearchesPM", "0"}, ImportTestReason::OutOfRange},
      {{"Server", "MaxSearchResults", "201"},
       ImportTestReason::DiffersFrom,
       {"Server", "DefSearchResults"}},
      {{"Server", "MaxRemoteBrowseResults", "0"},
       ImportTestReason::ConflictsWith,
       {"Server", "MaxBrowseResults"}},
      {{"Server", "VersionCheck", "yes"}, ImportTestReason::Not0Or1},
      {{"Console", "User", "a b"}, ImportTestReason::InvalidUsername},
      {{"Console", "Speed", "11"}, ImportTestReason::OutOfRange},
      {{"Console", "UserMode", "524288"}, ImportTestReason::UnknownUserModeBits},
      {{"Log", "Login", "2"}, ImportTestReason::Not0Or1},
      {{"Share", "MinShareDelay", "90000"}, ImportTestReason::NotWholeMinutes},
      {{"Share", "AutoBanByFilenameText", "ab|c"}, ImportTestReason::InvalidFilenameRule, {}, 2},
      {{"Other5", "EnableRating", "0"}, ImportTestReason::DiffersFrom, {"Share", "EnableRating"}},
      {{"Channels", "IRCStyle", "0"}, ImportTestReason::Only1Accepted},
      {{"Channels", "FloodSame", "8"},
       ImportTestReason::ConflictsWith,
       {"Channels", "FloodRepeat"}},
      {{"Channels", "ForceEnterChannel2", "#lobby"},
       ImportTestReason::ConflictsWith,
       {"Channels", "ForceEnterChannel"}},
      {{"Channels", "MaxChannels", "16"}, ImportTestReason::OutOfRange},
      {{"Levels", "Console", "a3"}, ImportTestReason::DuplicateName},
      {{"Blocked", "CustomClient31", std::string(33, 'c')}, ImportTestReason::TooLong},
      {{"Blocked", "CustomMessage", "bye $1"}, ImportTestReason::DollarSign},
      {{"Announcements", "Enabled", "1"}, ImportTestReason::Only0Accepted},
      {{"NewReport", "Port", "6699"}, ImportTestReason::ConflictsWith, {"Server", "Ports"}},
      {{"NewReport", "Attest_Day", "0"}, ImportTestReason::OutOfRange},
      {{"Other", "LoginIMEnabled", "1"}, ImportTestReason::Only0Accepted},
      {{"Other", "MaxSearchResultPerUser", "0"}, ImportTestReason::OutOfRange},
      {{"Other2", "RedirectPort", "8888"}, ImportTestReason::ConflictsWith, {"Server", "Ports"}},
      {{"Other2", "RedirectedServerCheckList", "x"}, ImportTestReason::ItemNot0Or1, {}, 1},
      {{"Other2", "RedirectedServer", "Peer:8888"},
       ImportTestReason::UnmatchableRedirectEntry,
       {},
       1},
      {{"Other5", "RatingUp", "-1"}, ImportTestReason::OutOfRange},
      {{"Other5", "BlockIdName", "a|b"}, ImportTestReason::Separator},
      {{"Other6", "BlockPasswordLength", "0"}, ImportTestReason::OutOfRange},
      {{"Other7", "TarnID_Key", "a\x01z"}, ImportTestReason::ControlCharacter},
      {{"Other7", "TarnID_Enable", "'1'"}, ImportTestReason::EnclosedInQuotes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("[" + c.line.section + "] " + c.line.key + "=" + c.line.value);
    const auto document = ini(config_with_value(every_known_key(), c.line));
    const auto imported = parse_vantrel_config(document, no_host());
    ASSERT_FALSE(imported.has_value());
    // The faulty key is named, except where the fault shows on another key.
    const bool elsewhere = c.reason == ImportTestReason::TooSmallForForceEnterChannel;
    const ConfigKeyName key = elsewhere ? ConfigKeyName{"Server", "MaxConnections"}
                                        : ConfigKeyName{c.line.section, c.line.key};
    EXPECT_EQ(imported.error(), (ConfigKeyError{key,
                                                document.find_entry(key.section, key.key)->line,
                                                {c.reason, c.related, c.item}}));
  }
}

TEST(VantrelConfigImport, ServerNameChoice) {
  const auto lone = [](std::optional<std::string> host) {
    return VantrelConfigInputs{std::nullopt, std::nullopt, [host] { return host; }};
  };
  EXPECT_EQ(
      parse_vantrel_config(ini({}), lone(std::nullopt)).error(),
      (ConfigKeyError{{"Server", "ReportHost"}, std::nullopt, {ImportTestReason::Missing, {}, 0}}));
  EXPECT_EQ(parse_vantrel_config(ini({}), lone("bad\tname")).error().reason.kind,
            ImportTestReason::Missing);
  EXPECT_EQ(parse_vantrel_config(ini({}), lone("machine")).value().settings.runtime.server_fqdn,
            "machine");
  // The caller's name wins, but ReportHost is still checked.
  auto named = lone("machine");
  named.server_name = "dyn.example";
  EXPECT_EQ(parse_vantrel_config(ini({{"Server", "ReportHost", "file.example"}}), named)
                .value()
                .settings.runtime.server_fqdn,
            "dyn.example");
  EXPECT_EQ(parse_vantrel_config(ini({{"Server", "ReportHost", ""}}), named).error().reason.kind,
            ImportTestReason::Empty);
  const auto base =
      parse_vantrel_config(ini({{"Server", "ReportHost", "file.example"}}), lone(std::nullopt))
          .value();
  EXPECT_EQ(base.settings.runtime.server_fqdn, "file.example");
  EXPECT_TRUE(base.settings.runtime.console_username.starts_with("Console-"));
  EXPECT_EQ(base.settings.runtime.console_username.size(), 16u);
  EXPECT_EQ(base.recognised_keys, 1u);
  EXPECT_EQ(base.settings.runtime.default_ban_timeout_secs, 604800u);
}

TEST(VantrelConfigImport, CurrentSettingsKeepWhatNoKeyCovers) {
  auto current_runtime = default_open_nap_settings("old.example").value();
  current_runtime.trap_ports = {2222};
  current_runtime.max_connections_per_ip = 9;
  current_runtime.console_username = "Keeper";
  VantrelConfigInputs inputs{OpenNapSettings{current_runtime, 7, {}}, std::nullopt,
                             [] { return std::optional<std::string>("machine"); }};
  const auto imported =
      parse_vantrel_config(ini({{"Server", "ReportHost", "nap.example"}}), inputs).value();
  EXPECT_EQ(imported.settings.revision, 7u);
  EXPECT_EQ(imported.settings.runtime.trap_ports, (std::vector<std::uint16_t>{2222}));
  EXPECT_EQ(imported.settings.runtime.max_connections_per_ip,
            OpenNapRuntimeSettings{}.max_connections_per_ip);
  EXPECT_EQ(imported.settings.runtime.server_fqdn, "nap.example");
  EXPECT_TRUE(
      imported.settings.runtime.console_username.starts_with("Console-")); // the base, not "Keeper"
  // A setter's refusal is reported on the key that fed it.
  current_runtime.local2global_external_address = Ipv4Octets{10, 0, 0, 1};
  inputs.current = OpenNapSettings{current_runtime, 7, {}};
  EXPECT_EQ(parse_vantrel_config(
                ini({{"Server", "ReportHost", "nap.example"}, {"Share", "Local2GlobalLevel", "1"}}),
                inputs)
                .error(),
            (ConfigKeyError{
                {"Share", "Local2GlobalLevel"}, 4, {ImportTestReason::RejectedByKestrum, {}, 0}}));
}

TEST(VantrelConfigImport, LoginPassIsHashedAndRetained) {
  const auto imported = parse_vantrel_config(ini({{"Server", "ReportHost", "nap.example"},
                                                  {"Server", "LoginPass", "entrance"}}),
                                             no_host())
                            .value();
  const auto& hash = imported.settings.runtime.retained_common_password_hash;
  ASSERT_TRUE(hash.has_value());
  EXPECT_TRUE(password_hash_has_current_params(*hash));
  EXPECT_EQ(hash->find("entrance"), std::string::npos);
  EXPECT_EQ(imported.settings.runtime.common_password, std::nullopt);
}

} // namespace
} // namespace kestrum
