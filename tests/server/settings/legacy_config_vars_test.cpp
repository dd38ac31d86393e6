/*
 * Checks the old configuration variable names as a text layer over the server settings. A name is
 * looked up in a fixed table, its text is parsed and stored in a settings field, and reading turns
 * that field back into text. apply_legacy_config_var returns changed settings or an error and
 * leaves its input alone, so the tests chain results or compare them with the starting settings.
 */
#include "settings/legacy_config_vars.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "settings/runtime_settings_setters.hpp"

namespace kestrum {
namespace {

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. If the defaults
// fail, the failure is recorded and the test goes on with empty runtime settings.
OpenNapSettings default_config_var_settings() {
  auto runtime = default_open_nap_settings("kestrum.example");
  EXPECT_TRUE(runtime.has_value());
  OpenNapSettings settings;
  settings.runtime = runtime.value_or(OpenNapRuntimeSettings{});
  return settings;
}

// The table has 24 entries, and the last, network_hub, is recognised but not listed, which leaves
// 23.
TEST(LegacyConfigVars, TheTableListsTwentyThreeNamesAndHidesNetworkHub) {
  const auto vars = legacy_config_vars();
  ASSERT_EQ(vars.size(), 24U);
  EXPECT_EQ(vars[0].name, "max_clones");
  EXPECT_EQ(vars[16].name, "allow_create_channels");
  EXPECT_EQ(vars[22].name, "auto_startup");
  EXPECT_EQ(vars[23].name, "network_hub");
  EXPECT_FALSE(vars[23].listed);
  EXPECT_TRUE(is_legacy_config_var("network_hub"));
  // Names must match in full and in case.
  EXPECT_FALSE(is_legacy_config_var("MAX_CLONES"));
  EXPECT_FALSE(is_legacy_config_var("max_clone"));
  EXPECT_EQ(legacy_config_var_store("hub_syncblock"), ConfigVarStore::LinkSettings);
  EXPECT_EQ(legacy_config_var_store("auto_startup"), ConfigVarStore::Autostart);

  const auto entries = read_settings_config_vars(default_config_var_settings());
  // The variables kept in these settings are the first 16 of the table, in the same order. Index
  // 16, allow_create_channels, is the first one outside them, so reading it from the settings
  // gives nothing.
  ASSERT_EQ(entries.size(), 16U);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].name, vars[i].name);
  }
  EXPECT_EQ(read_legacy_config_var(default_config_var_settings(), "share_error_inform"), "yes");
  EXPECT_EQ(read_legacy_config_var(default_config_var_settings(), "Max_Clones"), std::nullopt);
  EXPECT_EQ(read_legacy_config_var(default_config_var_settings(), "allow_create_channels"),
            std::nullopt);
}

// Case, outer spaces and one pair of double quotes are ignored. What remains must be a known word
// or digit, so a doubled pair of quotes, a lone quote and an inner space are refused. So are yes
// and no, although reading a boolean variable gives exactly those words.
TEST(LegacyConfigVars, BooleanValueTexts) {
  struct Case {
    std::string_view text;
    std::optional<bool> value;
  };
  const Case cases[] = {
      {"TRUE", true},   {"On", true},        {"\"1\"", true},     {" off ", false},
      {"0", false},     {"false", false},    {"yes", std::nullopt}, {"no", std::nullopt},
      {"2", std::nullopt}, {"\"\"", std::nullopt}, {"\"", std::nullopt}, {"", std::nullopt},
      {"\"\"1\"\"", std::nullopt}, {"o n", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_config_bool(c.text);
    if (c.value) {
      ASSERT_TRUE(parsed.has_value()) << '[' << c.text << ']';
      EXPECT_EQ(*parsed, *c.value) << '[' << c.text << ']';
    } else {
      ASSERT_FALSE(parsed.has_value()) << '[' << c.text << ']';
      EXPECT_EQ(parsed.error(), ConfigVarSetError::InvalidValue);
    }
  }
}

TEST(LegacyConfigVars, NumberValuesAreStoredInTheirFieldsAndReadBack) {
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  // Sizes are given in MiB and stored in bytes. 2^44 MiB is 2^64 bytes, one more than 64 bits can
  // hold, so kLimit - 1 is the largest size accepted.
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 44;
  struct Case {
    std::string_view name;
    std::string value;
    std::optional<std::string> read_back; // none: refused with InvalidValue
  };
  // Outer spaces and a leading plus are dropped, as " 0 " reading back as "0" shows. For the
  // delay, 307445734561825860 minutes would be 18446744073709551600 seconds and still fit in 64
  // bits, while one minute more does not. share_error_inform can be read but is refused here.
  const std::vector<Case> cases = {
      {"max_clones", "256", "256"},
      {"max_clones", "257", std::nullopt},
      {"max_clones", " 0 ", "0"},
      {"max_users_per_minute", "65535", "65535"},
      {"max_users_per_minute", "65536", std::nullopt},
      {"stats_delay", "14", std::nullopt},
      {"stats_delay", "15", "15"},
      {"stats_delay", "300", "300"},
      {"stats_delay", "301", std::nullopt},
      {"max_share", "0", "0"},
      {"max_share", "+12", "12"},
      {"max_share", "-1", std::nullopt},
      {"max_share", "12a", std::nullopt},
      {"max_share", "", std::nullopt},
      {"max_share", "+", std::nullopt},
      {"max_share_total", "4000", "4000"},
      {"min_share", "3", "3"},
      {"min_share_size", "1", "1"},
      {"min_share_size", std::to_string(kLimit), std::nullopt},
      {"min_share_size", std::to_string(kLimit - 1), std::to_string(kLimit - 1)},
      {"min_share_delay", "2", "2"},
      {"min_share_delay", "307445734561825861", std::nullopt}, // minutes x 60 overflows
      {"share_error_inform", "1", std::nullopt},
      {"allow_create_channels", "1", std::nullopt},
      {"MAX_CLONES", "1", std::nullopt},
  };
  for (const Case& c : cases) {
    // Starts from fresh defaults for each row, so no row depends on one before it.
    const auto changed = apply_legacy_config_var(default_config_var_settings(), c.name, c.value);
    if (!c.read_back) {
      ASSERT_FALSE(changed.has_value()) << c.name << '=' << c.value;
      EXPECT_EQ(changed.error(), ConfigVarSetError::InvalidValue);
      continue;
    }
    ASSERT_TRUE(changed.has_value()) << c.name << '=' << c.value;
    EXPECT_EQ(read_legacy_config_var(*changed, c.name), *c.read_back) << c.name << '=' << c.value;
  }

  // The stored fields, where they differ from the shown value.
  const auto size = apply_legacy_config_var(default_config_var_settings(), "min_share_size", "1");
  ASSERT_TRUE(size.has_value());
  EXPECT_EQ(size->runtime.min_share_ban_bytes, kMiB);
  // Zero means no limit and empties the field instead of storing 0. Starting from settings that
  // hold a limit makes the removal visible.
  const auto unset = apply_legacy_config_var(*size, "min_share_size", "0");
  ASSERT_TRUE(unset.has_value());
  EXPECT_EQ(unset->runtime.min_share_ban_bytes, std::nullopt);
  const auto delay = apply_legacy_config_var(default_config_var_settings(), "min_share_delay", "2");
  ASSERT_TRUE(delay.has_value());
  // Given in minutes and stored in seconds: 2 x 60 = 120.
  EXPECT_EQ(delay->runtime.min_share_grace_secs, 120U);
  const auto cap = apply_legacy_config_var(default_config_var_settings(), "max_share", "+12");
  ASSERT_TRUE(cap.has_value());
  EXPECT_EQ(cap->runtime.share_per_user_cap, 12U);
  const auto uncapped = apply_legacy_config_var(*cap, "max_share", "0");
  ASSERT_TRUE(uncapped.has_value());
  EXPECT_EQ(uncapped->runtime.share_per_user_cap, std::nullopt);

  // Stored values that are not whole units read rounded down.
  OpenNapSettings partial = default_config_var_settings();
  // One byte short of a MiB reads as 0, and 119 seconds as 1 minute. Writing back a value that was
  // read can therefore change what is stored.
  partial.runtime.min_share_ban_bytes = kMiB - 1;
  partial.runtime.min_share_grace_secs = 119;
  EXPECT_EQ(read_legacy_config_var(partial, "min_share_size"), "0");
  EXPECT_EQ(read_legacy_config_var(partial, "min_share_delay"), "1");
}

// Whole settings objects are compared where possible, so a change to an unrelated field fails the
// test as well.
TEST(LegacyConfigVars, BooleanVariablesChangeOnlyTheirField) {
  const OpenNapSettings before = default_config_var_settings();

  const auto paused = apply_legacy_config_var(before, "allow_share", "false");
  ASSERT_TRUE(paused.has_value());
  // The variable and its field have opposite senses: allow_share false is stored as paused true.
  EXPECT_TRUE(paused->runtime.share_search_paused);
  EXPECT_EQ(read_legacy_config_var(*paused, "allow_share"), "no");
  OpenNapSettings expected = before;
  expected.runtime.share_search_paused = true;
  EXPECT_EQ(*paused, expected);

  const auto dropped = apply_legacy_config_var(before, "drop_browse_requests", "on");
  ASSERT_TRUE(dropped.has_value());
  // Starts again from the untouched settings, so the pause set above is not expected here.
  expected = before;
  expected.runtime.drop_browse_requests = true;
  EXPECT_EQ(*dropped, expected);

  OpenNapSettings open = before;
  open.runtime.allow_unregistered = true;
  // Set before closing so that the test can show the level surviving. registered_only clears
  // allow_unregistered and keeps the level for a later reopening.
  open.runtime.unregistered_level = UserLevel::Leech;
  const auto closed = apply_legacy_config_var(open, "registered_only", "true");
  ASSERT_TRUE(closed.has_value());
  EXPECT_FALSE(closed->runtime.allow_unregistered);
  EXPECT_EQ(closed->runtime.unregistered_level, UserLevel::Leech);
  EXPECT_EQ(closed->runtime.common_password, open.runtime.common_password);
  EXPECT_EQ(read_legacy_config_var(*closed, "registered_only"), "yes");
  // The text just read for this variable is not accepted as input.
  EXPECT_FALSE(apply_legacy_config_var(open, "registered_only", "yes").has_value());
}

} // namespace
} // namespace kestrum
