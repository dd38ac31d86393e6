/*
 * Checks how the import works out which settings areas it would overwrite. One test feeds pairs of
 * JSON objects straight to changed_settings_areas; the other runs select_import_settings on a plan
 * prepared from files and a database on disk. The fixture first makes the plan's current side
 * match its planned side, so an area reported later comes from a difference the test introduced
 * itself.
 */
#include "import/writing/vantrel_settings_selection.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include "import/plan/vantrel_prepare.hpp"
#include "import/writing/vantrel_settings_apply.hpp"
#include "server/persistence/scratch_dir.hpp"
#include "../vantrel_ini_fixture.hpp"

namespace kestrum {
namespace {

namespace fs = std::filesystem;

TEST(VantrelSettingsSelection, MemberDifferencesTable) {
  using Object = JsonValue::Object;
  // NaN compares unequal to itself, so the row using it expects "logging" even though both sides
  // hold the same value.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    Object current;
    Object planned;
    // Being a set, this holds an area once however many members map to it: futureA and futureB
    // both differ, yet their row expects a single "other".
    std::set<std::string> areas;
  };
  const Case cases[] = {
      {"same values", {{"motd", "hi"}, {"maxSessions", 5}}, {{"motd", "hi"}, {"maxSessions", 5}}, {}},
      {"two areas", {{"motd", "a"}, {"showOperators", false}}, {{"motd", "b"}, {"showOperators", true}},
       {"channel", "motd"}},
      {"unknown members are other, once",
       {{"futureA", 1}, {"futureB", 1}},
       {{"futureA", 2}, {"futureB", 3}},
       {"other"}},
      {"a member on one side only", {{"upnpEnabled", true}}, {}, {"upnp"}},
      {"names are exact", {{"MOTD", "a"}}, {{"MOTD", "b"}}, {"other"}},
      {"not a number is never equal", {{"retentionDays", nan}}, {{"retentionDays", nan}}, {"logging"}},
      {"integer and float differ", {{"maxSessions", 1}}, {{"maxSessions", 1.0}}, {"listener"}},
      {"nested arrays compare by element",
       {{"endpoints", JsonValue::Array{Object{{"port", 8888}}}}},
       {{"endpoints", JsonValue::Array{Object{{"port", 8889}}}}},
       {"listener"}},
      {"two nulls are equal", {{"displayName", nullptr}}, {{"displayName", nullptr}}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(changed_settings_areas(c.current, c.planned), c.areas) << c.what;
  }
}

class VantrelSettingsSelectionPlan : public ::testing::Test {
protected:
  // GoogleTest builds a new fixture for each test, but settled_plan runs twice within one test and
  // then reuses the same install directory and main.sqlite.
  testing::ScratchDir scratch;

  // A plan whose target already holds exactly what it plans.
  VantrelImportPlan settled_plan() {
    const fs::path install = scratch.path() / "install";
    fs::create_directories(install);
    const auto put = [&](const char* name, const std::string& bytes) {
      // Binary mode keeps the "\r\n" endings as written on every platform.
      std::ofstream(install / name, std::ios::binary) << bytes;
    };
    put("users", "# version 3\r\n");
    put("servers", "# Version 2\r\n");
    put("config", vantrel_fixture::ini_text({{"Server", "ReportHost", "nap.example"}}));
    const auto source = load_vantrel_source(install.string(), 1'750'000'000).value();
    const auto database = Database::open(scratch.path() / "main.sqlite").value();
    auto plan = prepare_vantrel_import(source, database).value().plan;
    // From here on, planned values are copied into their current counterparts. A compared store
    // left out could show up as overwritten in the first check of the test below.
    plan.current.settings = plan.settings;
    plan.current.channel_policy = plan.channel_policy;
    plan.current.points = plan.point_settings;
    plan.current.link_settings = planned_link_settings(plan);
    plan.current.log_output = planned_log_output(plan);
    plan.current.password_deny_list = plan.config.blocks.password_entries;
    plan.current.filename_block_rules = plan.config.share.filename_rules;
    plan.current.compat.tarnid_login_enabled = plan.config.key_login_enabled;
    plan.config.key_login_key.reset();
    return plan;
  }
};

TEST_F(VantrelSettingsSelectionPlan, NamesTheAreasThatChangeInByteOrder) {
  auto plan = settled_plan();
  const auto unchanged = select_import_settings(plan, {});
  ASSERT_TRUE(unchanged.has_value());
  EXPECT_TRUE(unchanged->overwritten.empty());
  EXPECT_TRUE(unchanged->warnings.empty());

  plan.settings.runtime.motd = "welcome\n";
  plan.settings.runtime.show_operators = !plan.settings.runtime.show_operators;
  EXPECT_EQ(select_import_settings(plan, {})->overwritten,
            (std::vector<std::string>{"channel", "motd"}));

  // The separate stores count as areas of their own.
  plan = settled_plan();
  // The rebuilt plan drops the motd and show_operators changes, which would otherwise add
  // "channel" and "motd" to the result.
  plan.point_settings.initial_grant += 5;
  plan.config.key_login_key = "secret";
  plan.channel_limit_warning = true;
  // The non-empty list is one more difference from the settled case, which passed an empty one.
  // Four inputs changed but three areas come back, as channel_limit_warning yields a warning
  // instead.
  const auto stores = select_import_settings(plan, {"spam"});
  ASSERT_TRUE(stores.has_value());
  EXPECT_EQ(stores->overwritten,
            (std::vector<std::string>{"points", "userIdBlacklist", "vantrelCompat"}));
  EXPECT_EQ(stores->warnings, (std::vector<std::string>{std::string(kChannelLimitWarning)}));
}

} // namespace
} // namespace kestrum
