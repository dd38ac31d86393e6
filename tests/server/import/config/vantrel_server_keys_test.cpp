#include "import/config/vantrel_server_keys.hpp"

#include <gtest/gtest.h>

#include "core/diagnostic_line.hpp"
#include "settings/runtime_settings_setters.hpp"
#include "../vantrel_ini_fixture.hpp"

namespace kestrum {
namespace {

using vantrel_fixture::ini;
using vantrel_fixture::IniLine;
using ServerReason = ConfigKeyReason::Kind;

std::vector<std::uint16_t> endpoint_ports(const ServerFrameValues& values) {
  std::vector<std::uint16_t> ports;
  for (const auto& endpoint : values.endpoints.value_or(std::vector<ListenerEndpoint>{})) {
    ports.push_back(endpoint.port);
  }
  return ports;
}

TEST(VantrelServerKeys, PortWords) {
  struct Case {
    std::string ports;
    std::vector<std::uint16_t> kept;
    std::uint64_t skipped = 0;
    std::optional<ServerReason> reason;
  };
  const Case cases[] = {
      {"8888 6699", {8888, 6699}, 0, {}},
      {"8888  6699", {8888, 6699}, 1, {}},
      {"8888 0 6699", {8888, 6699}, 1, {}},
      {"8888 x", {8888}, 1, {}},
      {"1 2 3 4 5 6 7 8", {1, 2, 3, 4, 5, 6, 7, 8}, 0, {}},
      {"0 8888", {}, 0, ServerReason::FirstPortWordDropped},
      {"8888 88x", {}, 0, ServerReason::AmbiguousPortWord},
      {"+8888", {}, 0, ServerReason::AmbiguousPortWord},
      {"8888 8888", {}, 0, ServerReason::DuplicatePort},
      {"70000", {}, 0, ServerReason::OutOfRange},
      {"-1", {}, 0, ServerReason::OutOfRange},
      {"8888 99999999999999999999", {}, 0, ServerReason::OutOfRange},
      {"1 2 3 4 5 6 7 8 9", {}, 0, ServerReason::TooManyPortWords},
      {"8888 0", {8888}, 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ports);
    const auto frame = read_vantrel_server_frame(
        ini({{"Server", "Ports", c.ports}, {"Server", "SocketsInterface", ""}}));
    if (c.reason) {
      ASSERT_FALSE(frame.has_value());
      EXPECT_EQ(frame.error(), (ConfigKeyError{{"Server", "Ports"}, 2, {*c.reason, {}, 0}}));
      continue;
    }
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(endpoint_ports(*frame), c.kept);
    EXPECT_EQ(frame->skipped_port_words, c.skipped);
    EXPECT_EQ(frame->endpoints->front().address, IpAddress::from_v4_number(0));
  }
  // Without SocketsInterface the words are checked and dropped.
  const auto alone = read_vantrel_server_frame(ini({{"Server", "Ports", "8888  6699"}})).value();
  EXPECT_EQ(alone.endpoints, std::nullopt);
  EXPECT_EQ(alone.skipped_port_words, 0u);
  EXPECT_EQ(read_vantrel_server_frame(ini({{"Server", "Ports", "0"}})).error().reason.kind,
            ServerReason::FirstPortWordDropped);
  const auto bound = read_vantrel_server_frame(
      ini({{"Server", "Ports", "6699"}, {"Server", "SocketsInterface", "10.0.0.2"}}));
  EXPECT_EQ(bound.value().endpoints->front().address, IpAddress::from_v4_number(0x0a000002));
  EXPECT_EQ(read_vantrel_server_frame(ini({{"Server", "SocketsInterface", "10.0.0.02"}}))
                .error()
                .reason.kind,
            ServerReason::NotIpv4Address);
}

TEST(VantrelServerKeys, FrameKeys) {
  struct Case {
    IniLine line;
    std::optional<ServerReason> reason;
  };
  const Case cases[] = {
      {{"Server", "TimeoutLogin", "999"}, ServerReason::BelowOneSecond},
      {{"Server", "TimeoutLogin", "-5000"}, ServerReason::BelowOneSecond},
      {{"Server", "TimeoutLogin", "1500"}, ServerReason::NotWholeSeconds},
      {{"Server", "MaxConnections", "0"}, ServerReason::OutOfRange},
      {{"Server", "MaxConnections", "65536"}, ServerReason::OutOfRange},
      {{"Server", "Language", "English"}, ServerReason::UnknownLanguage},
      {{"Server", "ReportHost", "a\"b"}, ServerReason::DoubleQuote},
      {{"Server", "ReportHost", "a\x7f"}, ServerReason::ControlCharacter},
      {{"Server", "ReportHost", ""}, ServerReason::Empty},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line.key + "=" + c.line.value);
    EXPECT_EQ(read_vantrel_server_frame(ini({c.line})).error(),
              (ConfigKeyError{{"Server", c.line.key}, 2, {*c.reason, {}, 0}}));
  }
  const auto values = read_vantrel_server_frame(ini({{"Server", "TimeoutLogin", "120000"},
                                                     {"Server", "Language", "english"},
                                                     {"Server", "ReportHost", "nap.example"},
                                                     {"Server", "MaxConnections", "65535"}}))
                          .value();
  EXPECT_EQ(values.login_timeout, SettingsDuration::from_millis(120000));
  EXPECT_EQ(values.locale, ProtocolLocale::English);
  EXPECT_EQ(values.report_host, "nap.example");
  EXPECT_EQ(values.report_host_line, 4u);
  EXPECT_EQ(values.max_connections, 65535u);
  EXPECT_EQ(values.max_connections_line, 5u);
}

TEST(VantrelServerKeys, StatsHotListAndLimits) {
  const OpenNapRuntimeSettings base;
  std::vector<std::string> lines;
  const ScopedDiagnosticSink sink([&](std::string_view line) { lines.emplace_back(line); });
  struct StatsCase {
    std::string stats;
    std::uint64_t seconds;
    bool degraded;
  };
  for (const auto& c :
       {StatsCase{"14001", 15, false}, StatsCase{"300000", 300, false},
        StatsCase{"14000", 60, true}, StatsCase{"300001", 60, true}, StatsCase{"-1", 60, true}}) {
    SCOPED_TRACE(c.stats);
    lines.clear();
    EXPECT_EQ(
        read_vantrel_server_limits(ini({{"Server", "Stats", c.stats}}), base).value().stats_seconds,
        c.seconds);
    EXPECT_EQ(
        lines,
        c.degraded
            ? std::vector<
                  std::string>{"KESTRUM_VANTREL_IMPORT_DEGRADED error_id=stats-out-of-range\n"}
            : std::vector<std::string>{});
  }
  const auto clamped = read_vantrel_server_limits(ini({{"Server", "MaxHotList", "300"},
                                                       {"Server", "MaxClones", "300"},
                                                       {"Server", "NoSaveLeech", "0"}}),
                                                  base)
                           .value();
  EXPECT_EQ(clamped.max_hotlist, 0u);
  EXPECT_TRUE(clamped.hotlist_clamped);
  EXPECT_TRUE(clamped.leech_history);
  EXPECT_EQ(apply_server_limits(clamped, base).error(),
            (ConfigKeyError{{"Server", "MaxClones"}, 3, {ServerReason::OutOfRange, {}, 0}}));
  EXPECT_EQ(read_vantrel_server_limits(ini({{"Server", "MaxIgnoreList", "257"}}), base).error(),
            (ConfigKeyError{{"Server", "MaxIgnoreList"}, 2, {ServerReason::OutOfRange, {}, 0}}));
  const auto applied =
      apply_server_limits(read_vantrel_server_limits(ini({{"Server", "MaxClones", "256"},
                                                          {"Server", "VersionCheck", "0"},
                                                          {"Server", "MaxAccept", "12"}}),
                                                     base)
                              .value(),
                          base);
  EXPECT_EQ(applied.value().max_connections_per_ip, 256u);
  EXPECT_FALSE(applied->update_check_enabled);
  EXPECT_EQ(applied->new_logins_per_minute, 12u);
}

TEST(VantrelServerKeys, SearchAndBrowse) {
  const OpenNapRuntimeSettings base;
  const auto search = [&](const std::vector<IniLine>& lines) {
    return read_vantrel_login_keys(ini(lines), base);
  };
  EXPECT_EQ(search({{"Server", "DefSearchResults", "100"}}).value().search.default_results,
            base.search_default_results);
  const auto both =
      search({{"Server", "DefSearchResults", "100"}, {"Server", "MaxSearchResults", "100"}})
          .value();
  EXPECT_EQ(both.search.default_results, 100u);
  EXPECT_EQ(both.search.default_results_line, 2u);
  EXPECT_EQ(search({{"Server", "DefSearchResults", "100"}, {"Server", "MaxSearchResults", "200"}})
                .error(),
            (ConfigKeyError{{"Server", "MaxSearchResults"},
                            3,
                            {ServerReason::DiffersFrom, {"Server", "DefSearchResults"}, 0}}));
  EXPECT_EQ(
      search({{"Server", "MaxBrowseResults", "100"}, {"Server", "MaxRemoteBrowseResults", "0"}})
          .error()
          .reason,
      (ConfigKeyReason{ServerReason::ConflictsWith, {"Server", "MaxBrowseResults"}, 0}));
  struct BrowseCase {
    std::string local, remote;
    std::optional<std::uint32_t> browse, remote_browse;
  };
  for (const auto& c :
       {BrowseCase{"100", "50", 100, 50}, BrowseCase{"100", "100", 100, std::nullopt},
        BrowseCase{"0", "50", std::nullopt, std::nullopt}}) {
    SCOPED_TRACE(c.local + "/" + c.remote);
    const auto values = search({{"Server", "MaxBrowseResults", c.local},
                                {"Server", "MaxRemoteBrowseResults", c.remote}})
                            .value()
                            .search;
    EXPECT_EQ(values.browse_limit, c.browse);
    EXPECT_EQ(values.remote_browse_limit, c.remote_browse);
  }
  const auto capped = search(
      {{"Other", "RestrictSearchResultPerUser", "1"}, {"Other", "MaxSearchResultPerUser", "5"}});
  EXPECT_EQ(capped.value().search.owner_cap, 5u);
  const auto uncapped = search(
      {{"Other", "RestrictSearchResultPerUser", "0"}, {"Other", "MaxSearchResultPerUser", "0"}});
  EXPECT_EQ(uncapped.value().search.owner_cap, std::nullopt);
  EXPECT_EQ(search({{"Other", "RestrictSearchResultPerUser", "1"},
                    {"Other", "MaxSearchResultPerUser", "0"}})
                .error()
                .reason.kind,
            ServerReason::OutOfRange);
  auto zero_rate = both.search;
  zero_rate.default_results = 0;
  EXPECT_EQ(apply_search_limits(zero_rate, base).error(),
            (ConfigKeyError{
                {"Server", "DefSearchResults"}, 2, {ServerReason::RejectedByKestrum, {}, 0}}));
}

TEST(VantrelServerKeys, LoginKeys) {
  const OpenNapRuntimeSettings base;
  const auto login = [&](const std::vector<IniLine>& lines) {
    return read_vantrel_login_keys(ini(lines), base);
  };
  EXPECT_EQ(login({{"Server", "NetworkHub", "0"}, {"Server", "RegisteredOnly", "1"}})
                .value()
                .allow_unregistered,
            false);
  EXPECT_EQ(login({{"Server", "NetworkHub", "1"}, {"Server", "RegisteredOnly", "1"}})
                .value()
                .allow_unregistered,
            true);
  EXPECT_EQ(login({{"Server", "RegisteredOnly", "0"}}).value().allow_unregistered, std::nullopt);
  EXPECT_EQ(login({{"Server", "NoregistLeech", "1"}}).value().unregistered_level, UserLevel::Leech);
  EXPECT_EQ(login({{"Server", "LoginPass", std::string(1024, 'p')}}).value().login_pass,
            std::string(1024, 'p'));
  EXPECT_EQ(login({{"Server", "LoginPass", ""}}).value().login_pass, std::nullopt);
  struct Case {
    IniLine line;
    ServerReason reason;
  };
  const Case cases[] = {
      {{"Server", "LoginPass", "a b"}, ServerReason::NotGraphicAscii},
      {{"Server", "LoginPass", "a\"b"}, ServerReason::DoubleQuote},
      {{"Server", "LoginPass", std::string(1025, 'p')}, ServerReason::InvalidPassword},
      {{"Server", "CheckLoginPass", "1"}, ServerReason::Only0Accepted},
      {{"Server", "CheckLoginPass", "2"}, ServerReason::Not0Or1},
      {{"Announcements", "Enabled", "1"}, ServerReason::Only0Accepted},
      {{"Other", "LoginIMEnabled", "1"}, ServerReason::Only0Accepted},
      {{"Console", "Speed", "256"}, ServerReason::OutOfRange},
      {{"Console", "User", "a b"}, ServerReason::InvalidUsername},
      {{"Announcements", "User", std::string(51, 'u')}, ServerReason::InvalidUsername},
      {{"Levels", "Admin", ""}, ServerReason::Empty},
      {{"Server", "MaxSearchesPM", "21"}, ServerReason::OutOfRange},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line.key + "=" + c.line.value.substr(0, 8));
    EXPECT_EQ(login({c.line}).error(),
              (ConfigKeyError{{c.line.section, c.line.key}, 2, {c.reason, {}, 0}}));
  }
}

TEST(VantrelServerKeys, LevelsAndConsoleApply) {
  const auto base = default_open_nap_settings("nap.example").value();
  std::vector<IniLine> five{{"Levels", "Leech", "L"},
                            {"Levels", "User", "U"},
                            {"Levels", "Moderator", "M"},
                            {"Levels", "Admin", "Adm"},
                            {"Levels", "Elite", "E"}};
  EXPECT_EQ(read_vantrel_login_keys(ini(five), base).value().console.role_names, std::nullopt);
  auto duplicate = five;
  duplicate.push_back({"Levels", "Console", "adm"});
  EXPECT_EQ(read_vantrel_login_keys(ini(duplicate), base).error(),
            (ConfigKeyError{{"Levels", "Console"}, 7, {ServerReason::DuplicateName, {}, 0}}));
  auto six = five;
  six.push_back({"Levels", "Console", "Root"});
  six.push_back({"Console", "Speed", "11"});
  const auto values = read_vantrel_login_keys(ini(six), base).value();
  ASSERT_TRUE(values.console.role_names.has_value());
  EXPECT_EQ(apply_vantrel_console_settings(values.console, base).error(),
            (ConfigKeyError{{"Console", "Speed"}, 9, {ServerReason::OutOfRange, {}, 0}}));
  six.back().value = "10";
  six.push_back({"Console", "User", "Operator"});
  const auto applied =
      apply_vantrel_console_settings(read_vantrel_login_keys(ini(six), base).value().console, base)
          .value();
  EXPECT_EQ(applied.console_speed, 10u);
  EXPECT_EQ(applied.console_username, "Operator");
  EXPECT_EQ(applied.role_display_names.labels[5], "Root");
}

TEST(VantrelServerKeys, LinkFlagsAndKeyLogin) {
  const auto values = read_vantrel_link_and_key_login(ini({{"Server", "SyncBans", "0"},
                                                           {"Other7", "TarnID_Enable", "1"},
                                                           {"Other7", "TarnID_Key", "secret"}}))
                          .value();
  EXPECT_EQ(values.sync_bans, false);
  EXPECT_EQ(values.sync_registered, std::nullopt);
  EXPECT_TRUE(values.key_login_enabled);
  EXPECT_EQ(values.key_login_key, "secret");
  EXPECT_EQ(
      read_vantrel_link_and_key_login(ini({{"Other7", "TarnID_Key", ""}})).value().key_login_key,
      std::nullopt);
  EXPECT_EQ(
      read_vantrel_link_and_key_login(ini({{"Other7", "TarnID_Key", "a\tb"}})).error().reason.kind,
      ServerReason::ControlCharacter);
}

} // namespace
} // namespace kestrum
