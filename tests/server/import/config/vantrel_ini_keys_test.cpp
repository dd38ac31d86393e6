#include "import/config/vantrel_ini_keys.hpp"

#include <gtest/gtest.h>

#include "../vantrel_ini_fixture.hpp"

namespace kestrum {
namespace {

using vantrel_fixture::ini;
using IniKeysReason = ConfigKeyReason::Kind;

TEST(VantrelIniKeys, LegacyIntegerGrammar) {
  struct Case {
    std::string_view text;
    std::optional<std::int64_t> value;
    std::optional<LegacyIntegerError> error;
  };
  const Case cases[] = {
      {"0", 0, {}},
      {"-0", 0, {}},
      {"42", 42, {}},
      {"-42", -42, {}},
      {"9223372036854775807", 9223372036854775807, {}},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min(), {}},
      {"9223372036854775808", {}, LegacyIntegerError::TooLarge},
      {"99999999999999999999", {}, LegacyIntegerError::TooLarge},
      {"+1", {}, LegacyIntegerError::NotANumber},
      {"-", {}, LegacyIntegerError::NotANumber},
      {"", {}, LegacyIntegerError::NotANumber},
      {"1 2", {}, LegacyIntegerError::NotANumber},
      {"0x10", {}, LegacyIntegerError::NotANumber},
      {"--1", {}, LegacyIntegerError::NotANumber},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_legacy_integer(c.text);
    if (c.value) {
      EXPECT_EQ(parsed, *c.value);
    } else {
      EXPECT_EQ(parsed.error(), *c.error);
    }
  }
}

TEST(VantrelIniKeys, UnsignedRangesAndFlags) {
  const auto document = ini({{"Channels", "A", "0"},
                             {"Channels", "B", "4294967295"},
                             {"Channels", "C", "4294967296"},
                             {"Channels", "D", "1"},
                             {"Channels", "E", "00"},
                             {"Channels", "F", "true"}});
  const auto key = [&](std::string_view name) { return find_key(document, "Channels", name); };
  EXPECT_EQ(read_ini_u32_positive(key("A")).error(),
            (ConfigKeyError{{"Channels", "A"}, 2, {IniKeysReason::OutOfRange, {}, 0}}));
  EXPECT_EQ(read_ini_u32(key("A")).value(), 0u);
  EXPECT_EQ(read_ini_u32_positive(key("B")).value(), 4294967295u);
  EXPECT_EQ(read_ini_u32(key("C")).error().reason.kind, IniKeysReason::OutOfRange);
  EXPECT_EQ(read_ini_flag(key("A")).value(), false);
  EXPECT_EQ(read_ini_flag(key("D")).value(), true);
  EXPECT_EQ(read_ini_flag(key("Absent")).value(), std::nullopt);
  for (const auto* bad : {"E", "F", "B"}) {
    EXPECT_EQ(read_ini_flag(key(bad)).error().reason.kind, IniKeysReason::Not0Or1) << bad;
  }
  EXPECT_EQ(read_ini_zero_only(key("A")).value(), true);
  EXPECT_EQ(read_ini_zero_only(key("Absent")).value(), false);
  EXPECT_EQ(read_ini_zero_only(key("D")).error().reason.kind, IniKeysReason::Only0Accepted);
  EXPECT_EQ(read_ini_zero_only(key("E")).error().reason.kind, IniKeysReason::Not0Or1);
}

TEST(VantrelIniKeys, FlagPairTakesAValueOnlyFromTwoEqualKeys) {
  struct Case {
    std::vector<vantrel_fixture::IniLine> lines;
    std::optional<bool> value;
    std::optional<ConfigKeyError> error;
  };
  const ConfigKeyName first{"Other", "KankinEnabled"};
  const Case cases[] = {
      {{{"Other", "KankinEnabled", "1"}, {"Other2", "KankinEnabled", "1"}}, true, {}},
      {{{"Other", "KankinEnabled", "0"}, {"Other2", "KankinEnabled", "0"}}, false, {}},
      {{{"Other", "KankinEnabled", "1"}}, std::nullopt, {}},
      {{{"Other2", "KankinEnabled", "0"}}, std::nullopt, {}},
      {{{"Other", "KankinEnabled", "1"}, {"Other2", "KankinEnabled", "0"}},
       {},
       ConfigKeyError{{"Other2", "KankinEnabled"}, 4, {IniKeysReason::DiffersFrom, first, 0}}},
      // The first key's fault comes first even when the second is also bad.
      {{{"Other", "KankinEnabled", "2"}, {"Other2", "KankinEnabled", "x"}},
       {},
       ConfigKeyError{first, 2, {IniKeysReason::Not0Or1, {}, 0}}},
      // A bad key alone fails although the pair could give no value.
      {{{"Other2", "KankinEnabled", "yes"}},
       {},
       ConfigKeyError{{"Other2", "KankinEnabled"}, 2, {IniKeysReason::Not0Or1, {}, 0}}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    const auto document = ini(cases[i].lines);
    const auto pair = read_ini_flag_pair(find_key(document, "Other", "KankinEnabled"),
                                         find_key(document, "Other2", "KankinEnabled"));
    if (cases[i].error) {
      EXPECT_EQ(pair.error(), *cases[i].error);
    } else {
      EXPECT_EQ(pair.value(), cases[i].value);
    }
  }
}

} // namespace
} // namespace kestrum
