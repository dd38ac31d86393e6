#include "texts/text_formatting.hpp"

#include <cstdint>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

TEST(TextFormatting, GroupsDigitsInThrees) {
  struct Case {
    std::uint64_t value;
    std::string_view dots;
    std::string_view commas;
  };
  const Case cases[] = {
      {0, "0", "0"},
      {100, "100", "100"},
      {999, "999", "999"},
      {1000, "1.000", "1,000"},
      {100000, "100.000", "100,000"},
      {1234567, "1.234.567", "1,234,567"},
      {18446744073709551615ULL, "18.446.744.073.709.551.615", "18,446,744,073,709,551,615"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_with_thousands_separators(c.value), c.dots) << c.value;
    EXPECT_EQ(format_with_thousands_commas(c.value), c.commas) << c.value;
  }
}

TEST(TextFormatting, QuotesWordsHoldingSpaces) {
  struct Case {
    std::string_view text;
    std::string_view quoted;
  };
  const Case cases[] = {
      {"a b", "\"a b\""},       {"ab", "ab"},     {"", "\"\""},
      {"   ", "\"\""},          {"a\tb", "a\tb"}, {"\u3000", "\"\""},
      {"a\"b c", "\"a\"b c\""}, {" a", "\" a\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quote_protocol_word(c.text), c.quoted) << c.text;
  }
}

TEST(TextFormatting, DurationsPickTheirForm) {
  struct Case {
    std::uint64_t seconds;
    std::string_view english;
    std::string_view japanese;
  };
  const Case cases[] = {
      {0, "0h 0m 0s", "0分, 0秒"},
      {59, "0h 0m 59s", "0分, 59秒"},
      {3599, "0h 59m 59s", "59分, 59秒"},
      {3600, "1h 0m 0s", "1時間, 0分, 0秒"},
      {86399, "23h 59m 59s", "23時間, 59分, 59秒"},
      {86400, "1d 0h 0m 0s", "1日, 0時間, 0分, 0秒"},
      {90061, "1d 1h 1m 1s", "1日, 1時間, 1分, 1秒"},
      // From one day on the days form is used even with under an hour left over.
      {86400 + 61, "1d 0h 1m 1s", "1日, 0時間, 1分, 1秒"},
      {1000 * 86400ULL, "1000d 0h 0m 0s", "1000日, 0時間, 0分, 0秒"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_duration(ProtocolLanguage::English, c.seconds), c.english) << c.seconds;
    EXPECT_EQ(format_duration(ProtocolLanguage::Japanese, c.seconds), c.japanese) << c.seconds;
  }
}

} // namespace
} // namespace kestrum
