/*
 * Checks how single setting values become text and how named settings are packed into chunks of
 * "name=value" lines. Lines are joined by a newline as long as the chunk stays within a limit. The
 * limit guides the packing only: a line is neither cut nor dropped to meet it.
 */
#include "protocol/extension/setting_text.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrum::protocol {
namespace {

TEST(SettingValue, Formats) {
  // The uint8_t must come out as digits and not as a character. The smallest int64_t is written as
  // a subtraction because 9223372036854775808 does not fit the signed type before the minus is
  // applied. Text passes through unescaped, even with '=' or spaces, so a reader has to split at
  // the first '='.
  const std::vector<std::pair<SettingValue, std::string>> cases = {
      {std::uint8_t{255}, "255"},
      {std::int64_t{-9223372036854775807 - 1}, "-9223372036854775808"},
      {std::int64_t{0}, "0"},
      {std::string("a b=c"), "a b=c"},
      {std::string(), ""},
      {SettingMark::None, "none"},
      {SettingMark::Exempt, "exempt"},
      {SettingMark::Unknown, "unknown"},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(format_setting_value(value), text);
  }
}

TEST(SettingLines, GathersLinesIntoChunksUnderTheLimit) {
  struct Case {
    const char* name;
    std::vector<NamedSetting> settings;
    std::size_t limit;
    std::vector<std::string> chunks;
  };
  // The newline counts towards the limit: "a=1" and "b=2" need 3 + 1 + 3 = 7 bytes and share a
  // chunk at 7. A line that is too long by itself closes the current chunk, stands alone, and the
  // next line starts afresh. No settings give no chunks, not one empty chunk.
  const std::vector<Case> cases = {
      {"nothing", {}, 20, {}},
      {"two lines over the limit together",
       {{"a", std::int64_t{1}}, {"bbbbbbbbbbbbbbbb", std::int64_t{2}}},
       20,
       {"a=1", "bbbbbbbbbbbbbbbb=2"}},
      {"exactly at the limit stays together",
       {{"a", std::int64_t{1}}, {"b", std::int64_t{2}}},
       7,
       {"a=1\nb=2"}},
      {"a line longer than the limit stands alone",
       {{"a", std::int64_t{1}}, {"long_name", std::string("long value")}, {"c", SettingMark::None}},
       8,
       {"a=1", "long_name=long value", "c=none"}},
      {"a zero limit gives one line per chunk",
       {{"a", std::uint8_t{1}}, {"b", std::uint8_t{2}}},
       0,
       {"a=1", "b=2"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_setting_lines(c.settings, c.limit), c.chunks) << c.name;
  }
}

} // namespace
} // namespace kestrum::protocol
