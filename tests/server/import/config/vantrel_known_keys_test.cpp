#include "import/config/vantrel_known_keys.hpp"

#include <gtest/gtest.h>

#include <set>

#include "server/support/repeated_text.hpp"
#include "../vantrel_ini_fixture.hpp"

namespace kestrum {
namespace {

using vantrel_fixture::ini;
using KnownKeysReason = ConfigKeyReason::Kind;

TEST(VantrelKnownKeys, TableHoldsEachPairOnce) {
  std::set<std::pair<std::string_view, std::string_view>> seen(known_config_keys().begin(),
                                                               known_config_keys().end());
  EXPECT_EQ(seen.size(), kKnownConfigKeyCount);
  EXPECT_EQ(known_config_keys().front(), (KnownConfigKey{"Server", "Ports"}));
  EXPECT_EQ(known_config_keys().back(), (KnownConfigKey{"Other7", "TarnID_Key"}));
  EXPECT_FALSE(seen.contains({"Server", "CheckLoginPass"}));
}

TEST(VantrelKnownKeys, PrecheckMeasuresAndRefusesEnclosedValues) {
  const std::string katakana = "\xef\xbd\xb1"; // U+FF71, one byte in CP932
  const std::string kanji = "\xe6\xbc\xa2";    // U+6F22, two bytes
  struct Case {
    std::string value;
    std::optional<KnownKeysReason> reason;
  };
  const Case cases[] = {
      {testing::repeated_text("a", 2047), {}},
      {testing::repeated_text("a", 2048), KnownKeysReason::LongerThanIniReadBuffer},
      {testing::repeated_text(katakana, 2047), {}},
      {testing::repeated_text(kanji, 1023) + "a", {}},
      {testing::repeated_text(kanji, 1024), KnownKeysReason::LongerThanIniReadBuffer},
      {"'x'", KnownKeysReason::EnclosedInQuotes},
      {"\"x\"", KnownKeysReason::EnclosedInQuotes},
      {"''", KnownKeysReason::EnclosedInQuotes},
      {"\"", {}},
      {"'x\"", {}},
      {"x'", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.substr(0, 8));
    const auto checked =
        precheck_known_config_values(ini({{"Server", "MaxSearchResults", c.value}}));
    if (c.reason) {
      EXPECT_EQ(checked.error(),
                (ConfigKeyError{{"Server", "MaxSearchResults"}, 2, {*c.reason, {}, 0}}));
    } else {
      EXPECT_TRUE(checked.has_value());
    }
  }
  EXPECT_EQ(estimated_cp932_length("\xc2\x80"), 1u); // U+0080 still counts one
  EXPECT_EQ(estimated_cp932_length("\xc2\x81"), 2u);
}

TEST(VantrelKnownKeys, FirstFailureInTableOrderAndCheckOnlyKeys) {
  // [Server] Ports comes before [Console] User in the table, whatever the file's order.
  const auto both = precheck_known_config_values(
      ini({{"Console", "User", "'a'"}, {"Server", "Ports", "\"8888\""}}));
  EXPECT_EQ(both.error().key, (ConfigKeyName{"Server", "Ports"}));
  // The two check-only keys come after the whole table.
  const auto late = precheck_known_config_values(
      ini({{"Other", "LoginIMEnabled", "'0'"}, {"Other7", "TarnID_Key", "'k'"}}));
  EXPECT_EQ(late.error().key, (ConfigKeyName{"Other7", "TarnID_Key"}));
  EXPECT_EQ(precheck_known_config_values(ini({{"Server", "CheckLoginPass", "'0'"}})).error().key,
            (ConfigKeyName{"Server", "CheckLoginPass"}));
  // Unknown keys are not checked.
  EXPECT_TRUE(precheck_known_config_values(ini({{"Server", "Unknown", "'x'"}})).has_value());
}

} // namespace
} // namespace kestrum
