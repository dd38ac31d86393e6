/*
 * Exercises the config variables by name through their list, get and change calls, against a test
 * database, and then reads the stores back to see what was written. The variables sit behind
 * several stores: the app settings, the channel policy, the link settings and an auto-start entry.
 * The fixture gathers these into a context for each call and runs the coroutines to their end, so
 * the tests read like plain calls. Two tests skip the context and call the storing functions
 * directly, to slip rival writes in between attempts.
 */
#include "config_vars/server_config_vars.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include "channels/channel_runtime_policy_store.hpp"
#include "server/settings/open_nap_settings_test_support.hpp"
#include "server/support/async_test_support.hpp"
#include "server/support/scoped_config_home.hpp"
#include "settings/live_settings_cells.hpp"
#include "settings/open_nap_settings_apply.hpp"

namespace kestrum {
namespace {

// Members are built in declaration order, and policy_ and links_ are made from db_, so db_ has to
// stay above them. policy_ is also loaded before SetUp runs, so it cannot rely on anything
// initialize_settings writes.
class ServerConfigVarsTest : public ::testing::Test {
protected:
  void SetUp() override { (void)testing::initialize_settings(db_); }

  const Database& database() const { return db_.database(); }

  // With with_links false the link store pointer is null, which stands for a server that has no
  // link settings. The control is null unless a test passes one, and then a change can reach the
  // database but no live cells.
  LegacyConfigVarContext context(bool with_links = true,
                                 OpenNapSettingsControl* control = nullptr) {
    return {database(), policy_, pool_, control, with_links ? &links_ : nullptr};
  }

  // Keeps the order of the listing, so that callers can compare order as well as content.
  std::vector<std::string> listed_names(bool with_links) {
    std::vector<std::string> names;
    const auto entries =
        testing::run_coro(io_, [&] { return list_legacy_config_vars(context(with_links)); });
    for (const ConfigVarEntry& entry : entries) {
      names.push_back(entry.name);
    }
    return names;
  }

  std::optional<std::string> get(const std::string& name, bool with_links = true) {
    return testing::run_coro(io_, [&] { return get_legacy_config_var(context(with_links), name); });
  }

  ConfigVarSetResult change(const std::string& name, const std::string& value,
                            bool with_links = true, OpenNapSettingsControl* control = nullptr) {
    // A named local rather than a temporary, so the text is still there for as long as the
    // coroutine runs.
    const std::string actor = "operator";
    return testing::run_coro(io_, [&] {
      return change_legacy_config_var(context(with_links, control), name, value, actor);
    });
  }

  // Reads the database afresh and so shows what was saved, not what a live cell holds. value()
  // throws when the settings cannot be loaded, so call it only while the stored row is readable.
  OpenNapSettings stored() { return load_open_nap_settings(database()).value(); }

  testing::AccountDatabase db_;
  testing::ScopedConfigHome home_;
  boost::asio::io_context io_;
  BlockingPool pool_{4};
  ChannelRuntimePolicyControl policy_{load_channel_runtime_policy(db_.database()).value(),
                                      make_anonymous_leech_identity_cell()};
  LinkSettingsStore links_{db_.database()};
};

TEST_F(ServerConfigVarsTest, ListsEveryReadableVariableInTableOrder) {
  std::vector<std::string> expected;
  for (const LegacyConfigVar& var : legacy_config_vars()) {
    if (var.listed) {
      expected.emplace_back(var.name);
    }
  }
  // Both sides of the comparison depend on the table, so the fixed count is what notices a
  // variable being added, dropped or no longer listed.
  ASSERT_EQ(expected.size(), 23U);
  EXPECT_EQ(listed_names(true), expected);

  std::vector<std::string> without_links;
  for (const std::string& name : expected) {
    if (legacy_config_var_store(name) != ConfigVarStore::LinkSettings) {
      without_links.push_back(name);
    }
  }
  // Five of the 23 listed variables belong to the link store: 23 - 5 = 18.
  ASSERT_EQ(without_links.size(), 18U);
  EXPECT_EQ(listed_names(false), without_links);

  // Unreadable settings leave their 16 entries out, and nothing else.
  db_.exec("DELETE FROM app_settings WHERE section = 'open_nap_runtime'");
  // Of the 18 names, 16 came from the deleted section. The two left are read from the channel
  // policy and the auto-start entry.
  EXPECT_EQ(listed_names(false), (std::vector<std::string>{"allow_create_channels", "auto_startup"}));
  EXPECT_EQ(get("max_clones"), std::nullopt);
  // The value is no number, yet the answer is Failed and not InvalidValue: settings that cannot be
  // loaded are reported ahead of a bad value.
  EXPECT_EQ(change("max_clones", "x"), std::unexpected(ConfigVarSetError::Failed));
}

TEST_F(ServerConfigVarsTest, ReadOnlyUnknownAndStorelessNames) {
  EXPECT_EQ(get("network_hub"), "no");
  EXPECT_EQ(change("network_hub", "1"), std::unexpected(ConfigVarSetError::InvalidValue));
  // A read-only variable gives the same refusal whether or not the link store is there.
  EXPECT_EQ(change("network_hub", "1", false), std::unexpected(ConfigVarSetError::InvalidValue));
  EXPECT_EQ(get("share_error_inform"), "yes");
  EXPECT_EQ(change("share_error_inform", "1"), std::unexpected(ConfigVarSetError::InvalidValue));
  // Names are matched by exact letter case, so this one counts as unknown although max_clones
  // exists.
  EXPECT_EQ(get("MAX_CLONES"), std::nullopt);
  EXPECT_EQ(change("MAX_CLONES", "5"), std::unexpected(ConfigVarSetError::InvalidValue));
  EXPECT_EQ(get("no_such_variable"), std::nullopt);
  // The name is known but its store is absent. Reading gives nothing, as for an unknown name, but
  // a change gives Failed, which tells the two cases apart.
  EXPECT_EQ(get("hub_syncban", false), std::nullopt);
  EXPECT_EQ(change("hub_syncban", "1", false), std::unexpected(ConfigVarSetError::Failed));
}

TEST_F(ServerConfigVarsTest, SettingsChangesReachTheLiveCellsOnlyWithAControl) {
  const OpenNapSettings initial = stored();
  auto cells = new_live_settings_cells(initial);
  ASSERT_TRUE(cells.has_value());
  // The control starts from the same settings and revision as the database, so a later difference
  // between the two can only come from the changes below.
  OpenNapSettingsControl control(database(), std::move(*cells), initial.revision);
  const auto live_clones = [&] {
    return control.cells().connection_limits.load().max_connections_per_ip;
  };
  const std::uint16_t before = live_clones();

  ASSERT_TRUE(change("max_clones", "17").has_value());
  EXPECT_EQ(stored().runtime.max_connections_per_ip, 17U);
  EXPECT_EQ(stored().revision, initial.revision + 1);
  // Without a control the save raises the stored revision by one, and the running limit stays as
  // it was.
  EXPECT_EQ(live_clones(), before);

  // The stored row is by now one revision past the one the control was built with, and the change
  // still has to go through and reach both the row and the cell.
  ASSERT_TRUE(change("max_clones", "23", true, &control).has_value());
  EXPECT_EQ(get("max_clones"), "23");
  EXPECT_EQ(live_clones(), 23U);

  EXPECT_EQ(change("max_clones", "257", true, &control),
            std::unexpected(ConfigVarSetError::InvalidValue));
  EXPECT_EQ(live_clones(), 23U);
}

TEST_F(ServerConfigVarsTest, LoginRatePerMinuteReplacesAStoredPerSecondRate) {
  testing::edit_stored_runtime(db_, [](JsonValue::Object& document) {
    // The per-minute key has to go, so that the per-second rate is the only one stored. It is then
    // read as 2 * 60 = 120 a minute.
    document.erase("maxNewLoginsPerMinute");
    document["maxNewLoginsPerSecond"] = JsonValue(std::int64_t{2});
  });
  EXPECT_EQ(get("max_users_per_minute"), "120");
  ASSERT_TRUE(change("max_users_per_minute", "45").has_value());
  // Were the old per-second rate still in force after the change, this would read 120 again.
  EXPECT_EQ(get("max_users_per_minute"), "45");
  EXPECT_EQ(stored().runtime.new_logins_per_minute, 45U);
}

TEST_F(ServerConfigVarsTest, SettingsChangesRetryAfterRevisionConflicts) {
  // Saves the settings back unchanged, which moves only the revision. That is enough to make a
  // save based on the earlier revision conflict.
  const auto rival_write = [&](int) {
    auto current = load_open_nap_settings(database());
    ASSERT_TRUE(current.has_value());
    // Copied out first because the same call below moves *current, and the order in which
    // arguments are evaluated is not fixed.
    const std::uint64_t revision = current->revision;
    ASSERT_TRUE(save_open_nap_settings(database(), revision, std::move(*current), "rival"));
  };
  const std::uint64_t start = stored().revision;
  EXPECT_EQ(set_legacy_config_var_stored(database(), "min_share", "9", "operator", rival_write),
            std::unexpected(ConfigVarSetError::RevisionConflict));
  // The change gives up after five attempts. Each one met a rival write, so all five new revisions
  // are the rival's and min_share is still unset.
  EXPECT_EQ(stored().revision, start + 5);
  EXPECT_EQ(stored().runtime.min_share_ban_files, std::nullopt);

  int attempts = 0;
  const auto four_rivals = [&](int attempt) {
    attempts = attempt;
    if (attempt <= 4) {
      rival_write(attempt);
    }
  };
  EXPECT_TRUE(set_legacy_config_var_stored(database(), "min_share", "9", "operator", four_rivals));
  EXPECT_EQ(attempts, 5);
  EXPECT_EQ(stored().runtime.min_share_ban_files, 9U);
  // The count goes on from start + 5: four rival writes and then the fifth attempt's own save, 5 +
  // 4 + 1 = 10.
  EXPECT_EQ(stored().revision, start + 10);

  // An actor the store refuses fails the change.
  EXPECT_EQ(set_legacy_config_var_stored(database(), "min_share", "3", ""),
            std::unexpected(ConfigVarSetError::Failed));
}

TEST_F(ServerConfigVarsTest, ChannelCreationChangesRetryAfterRevisionConflicts) {
  ASSERT_TRUE(change("allow_create_channels", "on").has_value());
  EXPECT_EQ(get("allow_create_channels"), "yes");
  // The policy in memory has to carry the stored revision after a change, not just the new value.
  EXPECT_EQ(policy_.revision(), load_channel_runtime_policy(database())->revision);
  // get writes "yes", but a change does not take that word, so a value that was read cannot simply
  // be sent back.
  EXPECT_EQ(change("allow_create_channels", "yes"), std::unexpected(ConfigVarSetError::InvalidValue));

  // Always saves creation as allowed and carries the limits over, so only a change that wins the
  // last write can turn it off.
  const auto rival_write = [&](int) {
    const auto current = load_channel_runtime_policy(database());
    ASSERT_TRUE(current.has_value());
    ASSERT_TRUE(save_channel_runtime_policy(database(), current->revision, true,
                                            current->max_channels_per_user,
                                            current->max_channels_total,
                                            current->max_channel_public_bytes));
  };
  EXPECT_EQ(set_channel_create_var(database(), policy_, "0", rival_write),
            std::unexpected(ConfigVarSetError::RevisionConflict));
  EXPECT_EQ(get("allow_create_channels"), "yes");

  const auto four_rivals = [&](int attempt) {
    if (attempt <= 4) {
      rival_write(attempt);
    }
  };
  ASSERT_TRUE(set_channel_create_var(database(), policy_, "0", four_rivals).has_value());
  EXPECT_EQ(get("allow_create_channels"), "no");
  // Four of the new revisions came from the rival, so the policy in memory must take the revision
  // of the final save rather than count its own changes.
  EXPECT_EQ(policy_.revision(), load_channel_runtime_policy(database())->revision);
}

TEST_F(ServerConfigVarsTest, LinkSettingsVariables) {
  struct Step {
    std::string name;
    std::string value;
    ConfigVarSetResult result;
    std::optional<std::uint32_t> limit; // stored after the step
  };
  // The steps share one stored row and build on each other, so their order matters. Enabling with
  // no limit stores 1, but enabling again after 7 keeps 7. Disabling clears the limit, and so does
  // a count of zero, even when written "+0". A refused value leaves the limit of the step before.
  // An empty result means success.
  const std::vector<Step> steps = {
      {"max_servers_enabled", "true", {}, 1},
      {"max_servers", "7", {}, 7},
      {"max_servers_enabled", "1", {}, 7},
      {"max_servers_enabled", "false", {}, std::nullopt},
      {"max_servers", "4294967295", {}, 4294967295U},
      {"max_servers", "4294967296", std::unexpected(ConfigVarSetError::InvalidValue), 4294967295U},
      {"max_servers", "-1", std::unexpected(ConfigVarSetError::InvalidValue), 4294967295U},
      {"max_servers", "+0", {}, std::nullopt},
      {"max_servers_enabled", "yes", std::unexpected(ConfigVarSetError::InvalidValue),
       std::nullopt},
  };
  for (const Step& step : steps) {
    EXPECT_EQ(change(step.name, step.value), step.result) << step.name << '=' << step.value;
    EXPECT_EQ(links_.load()->max_direct_links, step.limit) << step.name << '=' << step.value;
  }
  EXPECT_EQ(get("max_servers"), "0");
  EXPECT_EQ(get("max_servers_enabled"), "no");

  ASSERT_TRUE(change("hub_syncblock", "TRUE").has_value());
  ASSERT_TRUE(change("hub_syncban", "0").has_value());
  const LinkRuntimeSettings after = links_.load().value();
  EXPECT_TRUE(after.sync_blocks);
  EXPECT_FALSE(after.sync_bans);
  // A change to one link variable must leave the other fields of the row as they were.
  EXPECT_TRUE(after.sync_registered);
  EXPECT_EQ(after.meta_ports, std::vector<std::uint16_t>{8875});
  EXPECT_EQ(get("hub_syncblock"), "yes");
  EXPECT_EQ(get("hub_syncban"), "no");

  // A row that cannot be read: left out of the listing, and a change fails.
  db_.exec("UPDATE server_link_settings SET sync_bans = 5 WHERE id = 1");
  // The bad column is sync_bans, yet hub_syncreg is lost too: the row is read as a whole or not at
  // all.
  EXPECT_EQ(get("hub_syncreg"), std::nullopt);
  EXPECT_EQ(change("hub_syncreg", "1"), std::unexpected(ConfigVarSetError::Failed));
  EXPECT_EQ(listed_names(true).size(), 18U);
}

TEST_F(ServerConfigVarsTest, AutoStartupRegistersAndRemovesTheEntry) {
  EXPECT_EQ(get("auto_startup"), "no");
  ASSERT_TRUE(change("auto_startup", "1").has_value());
  EXPECT_TRUE(std::filesystem::exists(home_.entry()));
  EXPECT_EQ(get("auto_startup"), "yes");
  ASSERT_TRUE(change("auto_startup", "0").has_value());
  EXPECT_EQ(get("auto_startup"), "no");
  // Removing an entry that is already gone counts as success.
  ASSERT_TRUE(change("auto_startup", "0").has_value());
  EXPECT_FALSE(std::filesystem::exists(home_.entry()));
  EXPECT_EQ(change("auto_startup", "yes"), std::unexpected(ConfigVarSetError::InvalidValue));
}

} // namespace
} // namespace kestrum
