/*
 * Checks how a parsed config and a snapshot of the target server are combined into a settings
 * plan. plan_config produces the parsed config from a few ini lines, with_channels produces a
 * snapshot holding named channels, and plan_vantrel_settings_import takes both and returns a plan
 * or an error tied to a config key. The cases cover channel matching, the channel limit, which
 * side supplies the point settings, and the pairing of redirect entries with linked servers. The
 * message of the day is set on the parsed config itself.
 */
#include "import/plan/vantrel_settings_plan.hpp"

#include <gtest/gtest.h>

#include "import/readers/vantrel_motd.hpp"
#include "../vantrel_ini_fixture.hpp"

namespace kestrum {
namespace {

using vantrel_fixture::ini;
using vantrel_fixture::IniLine;
using PlanTestReason = ConfigKeyReason::Kind;

// Produces one channel key and five level keys, 0 to 4, with level 1 alone switched on. The
// resulting rule therefore holds just ForceEnterLevel::User.
std::vector<IniLine> force_enter_group(std::string_view channel_key, std::string_view level_prefix,
                                       std::string name) {
  std::vector<IniLine> lines{{"Channels", std::string(channel_key), std::move(name)}};
  for (int level = 0; level < 5; ++level) {
    lines.push_back(
        {"Channels", std::string(level_prefix) + std::to_string(level), level == 1 ? "1" : "0"});
  }
  return lines;
}

VantrelConfigImport plan_config(std::vector<IniLine> lines) {
  lines.push_back({"Server", "ReportHost", "nap.example"});
  return parse_vantrel_config(ini(lines),
                              VantrelConfigInputs{std::nullopt, std::nullopt,
                                                  [] { return std::optional<std::string>{}; }})
      .value();
}

ServerStateSnapshot with_channels(std::vector<std::string> names) {
  ServerStateSnapshot state;
  for (auto& name : names) {
    admin_api::RegisteredChannelDocument channel;
    channel.name = std::move(name);
    state.registered_channels.push_back(std::move(channel));
  }
  return state;
}

TEST(VantrelSettingsPlan, ForceEnterChannelsMeetExistingOnesIgnoringAsciiCase) {
  // Both spellings become "#lobby" or "#LOBBY" once the "#" is added, and both must find the
  // stored "#Lobby" instead of creating a second channel.
  for (const auto* name : {"lobby", "LOBBY"}) {
    SCOPED_TRACE(name);
    const auto plan = plan_vantrel_settings_import(
                          plan_config(force_enter_group("ForceEnterChannel", "ForceEnter_", name)),
                          with_channels({"#Lobby"}))
                          .value();
    ASSERT_EQ(plan.force_enter_rules.size(), 1u);
    // The base puts "#" in front of force-enter names; the stored spelling wins.
    EXPECT_EQ(plan.force_enter_rules[0].channel_name, "#Lobby");
    EXPECT_EQ(plan.force_enter_rules[0].levels,
              (std::vector<ForceEnterLevel>{ForceEnterLevel::User}));
    EXPECT_TRUE(plan.channels_to_create.empty());
    // The rules appear twice in the plan, separately and inside the runtime settings, and the two
    // copies have to agree.
    EXPECT_EQ(plan.settings.runtime.force_enter.rules, plan.force_enter_rules);
  }
}

TEST(VantrelSettingsPlan, ChannelsToCreateInGroupOrderAndTheLimitWarning) {
  auto lines = force_enter_group("ForceEnterChannel", "ForceEnter_", "zeta");
  const auto second = force_enter_group("ForceEnterChannel2", "ForceEnter2_", "alpha");
  lines.insert(lines.end(), second.begin(), second.end());
  const auto plan =
      plan_vantrel_settings_import(plan_config(lines), with_channels({"other"})).value();
  // The stored "other" matches neither rule, so both channels must be created. They follow the
  // group order of the config, zeta before alpha, and are not sorted by name.
  ASSERT_EQ(plan.channels_to_create.size(), 2u);
  EXPECT_EQ(plan.channels_to_create[0].name(), "#zeta");
  EXPECT_EQ(plan.channels_to_create[1].name(), "#alpha");
  EXPECT_EQ(plan.force_enter_rules[1].channel_name, "#alpha");
  EXPECT_FALSE(plan.channels_to_create[0].topic.empty());
  EXPECT_FALSE(plan.channel_limit_warning);

  // The warning already comes when the limit is reached, not first when it is passed: one stored
  // plus two new channels make 3 against a limit of 3. Below, one stored channel meets a limit of
  // 1 with nothing to create.
  lines.push_back({"Channels", "MaxChannelsTotal", "3"});
  EXPECT_TRUE(plan_vantrel_settings_import(plan_config(lines), with_channels({"other"}))
                  .value()
                  .channel_limit_warning);
  EXPECT_TRUE(plan_vantrel_settings_import(plan_config({{"Channels", "MaxChannelsTotal", "1"}}),
                                           with_channels({"other"}))
                  .value()
                  .channel_limit_warning);
}

TEST(VantrelSettingsPlan, PointSettingsAndKeysNotImported) {
  ServerStateSnapshot state;
  // The value 77 marks what comes from the target. It survives because SearchDomShare is not
  // imported but listed as such, while the 5 and the 3 come from the config.
  state.points.browse_queue_block.share_count.value = 77;
  const auto plan =
      plan_vantrel_settings_import(plan_config({{"Share", "SearchDomShare", "0"},
                                                {"Share", "SearchSearchBlockShare", "5"},
                                                {"Other5", "RatingDefault", "3"}}),
                                   state)
          .value();
  EXPECT_EQ(plan.not_imported_keys, (std::vector<ConfigKeyName>{{"Share", "SearchDomShare"}}));
  EXPECT_EQ(plan.point_settings.browse_queue_block.share_count.value, 77u);
  EXPECT_EQ(plan.point_settings.search_block.share_count.value, 5u);
  EXPECT_EQ(plan.point_settings.initial_grant, 3);
  // Keys the file lacks take the base, not the target's values.
  state.points.channel_message_credit = 99;
  EXPECT_EQ(plan_vantrel_settings_import(plan_config({}), state)
                .value()
                .point_settings.channel_message_credit,
            default_point_settings().channel_message_credit);

  // A zero share size in the target makes the combined point settings invalid even though the
  // config sets none of them. The error still has to name a key, and its line is empty because the
  // file does not contain that key.
  state.points.search_block.share_size.value = 0;
  EXPECT_EQ(plan_vantrel_settings_import(plan_config({}), state).error(),
            (ConfigKeyError{{"Other5", "EnableRating"},
                            std::nullopt,
                            {PlanTestReason::RejectedByKestrum, {}, 0}}));
  ServerStateSnapshot bad_policy;
  // Here the bad value also sits in the target, but the key blamed is present in the config, so
  // the error carries its line: header on 1, MaxChannels on 2.
  bad_policy.channel_policy.anonymous_user_cap = 1;
  EXPECT_EQ(
      plan_vantrel_settings_import(plan_config({{"Channels", "MaxChannels", "3"}}), bad_policy)
          .error(),
      (ConfigKeyError{{"Channels", "MaxChannels"}, 2, {PlanTestReason::RejectedByKestrum, {}, 0}}));
}

TEST(VantrelSettingsPlan, RedirectTargets) {
  // The check list pairs with the entries by position: a.example is selected, b.example and
  // c.example are not.
  auto config =
      plan_config({{"Other2", "RedirectedServer", "a.example:8888 b.example:8888 c.example:1"},
                   {"Other2", "RedirectedServerCheckList", "1 0 0"}});
  for (const auto* host : {"a.example", "b.example", "d.example"}) {
    VantrelLinkedServer server;
    server.host = host;
    server.port = 8888;
    config.linked_servers.push_back(server);
  }
  // back() is d.example, the last one added, so it alone accounts for the reconnect count of 1.
  config.linked_servers.back().relink_secs = 60;
  const auto plan = plan_vantrel_settings_import(std::move(config), ServerStateSnapshot{}).value();
  ASSERT_EQ(plan.linked_servers.size(), 3u);
  EXPECT_TRUE(plan.linked_servers[0].redirect_target);  // selected
  EXPECT_FALSE(plan.linked_servers[1].redirect_target); // unselected
  EXPECT_TRUE(plan.linked_servers[2].redirect_target);  // named by no entry
  // a.example and d.example are the two targets. All three entries are counted, and c.example is
  // the unmatched one because no linked server has that host.
  EXPECT_EQ(plan.redirect_target_count, 2u);
  EXPECT_EQ(plan.reconnect_count, 1u);
  EXPECT_EQ(plan.redirect_entry_count, 3u);
  EXPECT_EQ(plan.redirect_unmatched_count, 1u);
}

TEST(VantrelSettingsPlan, MotdLinesAreMeasuredAsSent) {
  // Both lengths derive from the default payload limit, so the test keeps sitting on the boundary
  // if that default changes: fits is exactly the limit, over is one byte more.
  const auto limit = OpenNapRuntimeSettings{}.client_payload_limits.default_max_payload;
  const std::string fits(limit, 'm');
  const std::string over(limit + 1, 'm');
  auto config = plan_config({});
  const auto rejected = std::move(config).set_motd("ok\n" + over + "\n");
  ASSERT_FALSE(rejected.has_value());
  EXPECT_EQ(rejected.error(), (VantrelImportError{VantrelImportError::MotdLine{
                                  2,
                                  "is " + std::to_string(over.size()) + " bytes, over the " +
                                      std::to_string(limit) + "-byte client limit",
                                  over.size(), limit}}));
  // A comment is never sent, so only the lines sent must fit.
  EXPECT_TRUE(plan_config({}).set_motd(";" + over + "\n" + fits + "\n").has_value());
  EXPECT_EQ(plan_config({}).set_motd("Welcome\n").value().settings.runtime.motd, "Welcome\n");
  // A missing file, passed as nullopt, keeps the default message rather than an empty one.
  EXPECT_EQ(plan_config({}).set_motd(std::nullopt).value().settings.runtime.motd,
            OpenNapRuntimeSettings{}.motd);
}

} // namespace
} // namespace kestrum
