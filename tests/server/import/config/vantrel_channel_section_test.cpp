#include "import/config/vantrel_channel_section.hpp"

#include <gtest/gtest.h>

#include "../vantrel_ini_fixture.hpp"

namespace kestrum {
namespace {

using vantrel_fixture::ini;
using vantrel_fixture::IniLine;
using ChannelReason = ConfigKeyReason::Kind;

const std::vector<IniLine> kLobbyLevels13{{"Channels", "ForceEnter_0", "0"},
                                          {"Channels", "ForceEnter_1", "1"},
                                          {"Channels", "ForceEnter_2", "0"},
                                          {"Channels", "ForceEnter_3", "1"},
                                          {"Channels", "ForceEnter_4", "0"}};

std::vector<IniLine> channel_lines_with(std::vector<IniLine> lines,
                                        const std::vector<IniLine>& more) {
  lines.insert(lines.end(), more.begin(), more.end());
  return lines;
}

std::expected<ChannelSectionValues, ConfigKeyError>
read_channels(const std::vector<IniLine>& lines, std::uint64_t max_connections = 1000) {
  static const std::vector<std::uint16_t> kPorts{8888, 6699};
  const ChannelServerInputs server{
      max_connections, max_connections == 1000 ? std::nullopt : std::optional<std::uint64_t>(9),
      kPorts};
  return read_vantrel_channel_settings(ini(lines), server, vantrel_fixture::plain_base());
}

TEST(VantrelChannelSection, AbsentKeysKeepTheBase) {
  const auto values = read_channels({}).value();
  const auto base = vantrel_fixture::plain_base();
  EXPECT_TRUE(values.force_enter_channels.empty());
  EXPECT_EQ(values.flood_window_seconds, base.settings.chat_flood_window_seconds);
  EXPECT_EQ(values.flood_total_count, base.settings.chat_flood_total_message_count);
  EXPECT_EQ(values.max_channels, base.channel_policy.max_channels_per_user);
  EXPECT_EQ(values.report_port, base.settings.extended_report_port);
  EXPECT_EQ(values.flood_repeat_key, std::nullopt);
}

TEST(VantrelChannelSection, FloodCountsChangeOnlyTogether) {
  const auto both =
      read_channels({{"Channels", "FloodRepeat", "5"}, {"Channels", "FloodSame", "4"}}).value();
  EXPECT_EQ(both.flood_window_seconds, 10u);
  EXPECT_EQ(both.flood_total_count, 5u);
  EXPECT_EQ(both.flood_same_count, 4u);
  EXPECT_EQ(both.flood_repeat_key, 2u);
  const auto alone = read_channels({{"Channels", "FloodRepeat", "5"}}).value();
  EXPECT_EQ(alone.flood_window_seconds, OpenNapRuntimeSettings{}.chat_flood_window_seconds);
  EXPECT_EQ(alone.flood_total_count, OpenNapRuntimeSettings{}.chat_flood_total_message_count);
  EXPECT_EQ(
      read_channels({{"Channels", "FloodRepeat", "5"}, {"Channels", "FloodSame", "5"}}).error(),
      (ConfigKeyError{{"Channels", "FloodSame"},
                      3,
                      {ChannelReason::ConflictsWith, {"Channels", "FloodRepeat"}, 0}}));
}

TEST(VantrelChannelSection, KeyFaults) {
  struct Case {
    std::vector<IniLine> lines;
    ConfigKeyName key;
    ChannelReason reason;
  };
  const Case cases[] = {
      {{{"Channels", "FloodRepeat", "0"}}, {"Channels", "FloodRepeat"}, ChannelReason::OutOfRange},
      {{{"Channels", "FloodSame", "+3"}}, {"Channels", "FloodSame"}, ChannelReason::NotInteger},
      {{{"Channels", "IRCStyle", "0"}}, {"Channels", "IRCStyle"}, ChannelReason::Only1Accepted},
      {{{"Channels", "IRCStyle", "yes"}}, {"Channels", "IRCStyle"}, ChannelReason::Not0Or1},
      {{{"Channels", "ChannelsFuriwakeText", "a\tb"}},
       {"Channels", "ChannelsFuriwakeText"},
       ChannelReason::ControlCharacter},
      {{{"Channels", "MaxChannels", "0"}}, {"Channels", "MaxChannels"}, ChannelReason::OutOfRange},
      {{{"Channels", "MaxChannels", "16"}}, {"Channels", "MaxChannels"}, ChannelReason::OutOfRange},
      {{{"Channels", "MaxChatMessage", "0"}},
       {"Channels", "MaxChatMessage"},
       ChannelReason::OutOfRange},
      {{{"Channels", "MaxChannelsTotal", "1024"}},
       {"Channels", "MaxChannelsTotal"},
       ChannelReason::OutOfRange},
      {{{"Other", "KankinEnabled", "1"}, {"Other2", "KankinEnabled", "0"}},
       {"Other2", "KankinEnabled"},
       ChannelReason::DiffersFrom},
      {{{"Share", "AllBlock_NotJoinChannel", "2"}},
       {"Share", "AllBlock_NotJoinChannel"},
       ChannelReason::Not0Or1},
      {{{"Channels", "ForceEnter_2", "2"}}, {"Channels", "ForceEnter_2"}, ChannelReason::Not0Or1},
      {{{"NewReport", "Enabled", "1"}, {"NewReport", "Port", "6699"}},
       {"NewReport", "Port"},
       ChannelReason::ConflictsWith},
      {{{"NewReport", "Port", "70000"}}, {"NewReport", "Port"}, ChannelReason::OutOfRange},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    const auto read = read_channels(cases[i].lines);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().key, cases[i].key);
    EXPECT_EQ(read.error().reason.kind, cases[i].reason);
  }
  EXPECT_EQ(read_channels({{"NewReport", "Enabled", "1"}, {"NewReport", "Port", "6699"}})
                .error()
                .reason.related,
            (ConfigKeyName{"Server", "Ports"}));
}

TEST(VantrelChannelSection, AcceptedEdgeValues) {
  const auto values = read_channels({{"Channels", "MaxChannelsTotal", "0"},
                                     {"Channels", "ChannelsFuriwakeText", ""},
                                     {"Other", "KankinEnabled", "0"},
                                     {"NewReport", "Enabled", "0"},
                                     {"NewReport", "Port", "6699"}})
                          .value();
  EXPECT_EQ(values.max_channels_total, 0u);
  EXPECT_EQ(values.keyword_autojoin_prefix, "");
  EXPECT_TRUE(values.force_enter_confinement); // Other alone leaves the base
  EXPECT_EQ(values.report_port, 6699u);
  EXPECT_EQ(values.report_port_key, 8u);
}

TEST(VantrelChannelSection, ForceEnterGroups) {
  const auto one =
      read_channels(channel_lines_with(kLobbyLevels13, {{"Channels", "ForceEnterChannel", "lobby"},
                                                        {"Channels", "IRCStyle", "1"}}))
          .value();
  ASSERT_EQ(one.force_enter_channels.size(), 1u);
  const auto& lobby = one.force_enter_channels.front();
  EXPECT_EQ(lobby.definition.name(), "#lobby");
  EXPECT_EQ(lobby.levels, (std::vector<std::uint8_t>{1, 3}));
  EXPECT_EQ(lobby.definition.min_level, UserLevel::User);
  EXPECT_EQ(lobby.key, "ForceEnterChannel");
  EXPECT_EQ(lobby.line, 7u);
  EXPECT_EQ(lobby.definition.member_limit(), 1000u);

  // A name with "#" is not given another; level 0 opens the channel to Leech.
  const auto open = read_channels({{"Channels", "ForceEnterChannel", "#talk"},
                                   {"Channels", "ForceEnter_0", "1"},
                                   {"Channels", "ForceEnter_1", "0"},
                                   {"Channels", "ForceEnter_2", "0"},
                                   {"Channels", "ForceEnter_3", "0"},
                                   {"Channels", "ForceEnter_4", "1"}})
                        .value();
  EXPECT_EQ(open.force_enter_channels.at(0).definition.name(), "#talk");
  EXPECT_EQ(open.force_enter_channels.at(0).definition.min_level, UserLevel::Leech);

  // Four of five level keys, or no level selected: no channel and no error.
  auto four = kLobbyLevels13;
  four.pop_back();
  EXPECT_TRUE(read_channels(channel_lines_with(four, {{"Channels", "ForceEnterChannel", "lobby"}}))
                  .value()
                  .force_enter_channels.empty());
  EXPECT_TRUE(read_channels({{"Channels", "ForceEnterChannel", "lobby"},
                             {"Channels", "ForceEnter_0", "0"},
                             {"Channels", "ForceEnter_1", "0"},
                             {"Channels", "ForceEnter_2", "0"},
                             {"Channels", "ForceEnter_3", "0"},
                             {"Channels", "ForceEnter_4", "0"}})
                  .value()
                  .force_enter_channels.empty());
}

TEST(VantrelChannelSection, ForceEnterFaults) {
  std::vector<IniLine> second{
      {"Channels", "ForceEnterChannel2", "#lobby"}, {"Channels", "ForceEnter2_0", "0"},
      {"Channels", "ForceEnter2_1", "1"},           {"Channels", "ForceEnter2_2", "0"},
      {"Channels", "ForceEnter2_3", "0"},           {"Channels", "ForceEnter2_4", "0"}};
  const auto both = read_channels(channel_lines_with(
      channel_lines_with(kLobbyLevels13, {{"Channels", "ForceEnterChannel", "#lobby"}}), second));
  EXPECT_EQ(both.error(),
            (ConfigKeyError{{"Channels", "ForceEnterChannel2"},
                            8,
                            {ChannelReason::ConflictsWith, {"Channels", "ForceEnterChannel"}, 0}}));
  EXPECT_EQ(
      read_channels(
          channel_lines_with(kLobbyLevels13, {{"Channels", "ForceEnterChannel", "#lobby"}}), 1)
          .error(),
      (ConfigKeyError{
          {"Server", "MaxConnections"}, 9, {ChannelReason::TooSmallForForceEnterChannel, {}, 0}}));
  EXPECT_EQ(
      read_channels({}, 65536).error(),
      (ConfigKeyError{{"Server", "MaxConnections"}, 9, {ChannelReason::RejectedByKestrum, {}, 0}}));
  struct NameCase {
    std::string name;
    ChannelReason reason;
  };
  const NameCase names[] = {
      {"my chat", ChannelReason::ChannelNameChangedByNormalization},
      {"a#b", ChannelReason::InvalidChannelName},
      {std::string(40, 'x'), ChannelReason::InvalidChannelName},
  };
  for (const auto& c : names) {
    SCOPED_TRACE(c.name);
    const auto read = read_channels(
        channel_lines_with(kLobbyLevels13, {{"Channels", "ForceEnterChannel", c.name}}));
    EXPECT_EQ(read.error().key, (ConfigKeyName{"Channels", "ForceEnterChannel"}));
    EXPECT_EQ(read.error().reason.kind, c.reason);
  }
}

} // namespace
} // namespace kestrum
