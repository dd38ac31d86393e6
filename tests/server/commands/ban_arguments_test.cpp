// The ban commands' readers and writers: UTC times, the timeout argument, the payload
// tail and the two relay payloads.

#include "commands/ban_arguments.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

// Seconds after the end of year 9999 do not give a five-digit year but fall back to the text for
// 0, so 253402300800 and UINT64_MAX both read as 1970.
TEST(BanArgumentsTest, Rfc3339TimesAndTheirUpperBound) {
  struct TimeCase {
    std::uint64_t seconds;
    std::string_view text;
  };
  const TimeCase cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {951'782'400, "2000-02-29T00:00:00Z"}, // a leap day
      {1'700'000'000, "2023-11-14T22:13:20Z"},
      {253'402'300'799, "9999-12-31T23:59:59Z"},
      {253'402'300'800, "1970-01-01T00:00:00Z"}, // beyond the last printable second
      {UINT64_MAX, "1970-01-01T00:00:00Z"},
  };
  for (const TimeCase& c : cases) {
    EXPECT_EQ(format_rfc3339_utc(c.seconds), c.text) << c.seconds;
  }
}

TEST(BanArgumentsTest, TimeoutArgumentFallsBackOnAnythingButA32BitNumber) {
  struct TimeoutCase {
    std::optional<std::string_view> token;
    std::int64_t expected;
  };
  // No text in the table spells this number, so a fallback cannot be mistaken for a parsed value.
  constexpr std::int64_t kDefault = 2'678'400;
  // A number is one optional sign and then digits up to the end: "+120" gives 120, while "+-1",
  // "12a" and " 12" fall back. The bounds are those of a signed 32-bit integer, so 2147483647 is
  // taken and 2147483648 is not. Negative values and 0 are taken as they are.
  const TimeoutCase cases[] = {
      {std::nullopt, kDefault},
      {"", kDefault},
      {"3600", 3600},
      {"+120", 120},
      {"-5", -5},
      {"0", 0},
      {"2147483647", 2'147'483'647},
      {"-2147483648", -2'147'483'648},
      {"2147483648", kDefault},
      {"9999999999", kDefault},
      {"-", kDefault},
      {"+", kDefault},
      {"+-1", kDefault},
      {"--1", kDefault},
      {"12a", kDefault},
      {"abc", kDefault},
      {" 12", kDefault},
      {"99999999999999999999999", kDefault},
  };
  for (const TimeoutCase& c : cases) {
    EXPECT_EQ(parse_ban_timeout_argument(c.token, kDefault), c.expected)
        << (c.token ? std::string(*c.token) : std::string("<none>"));
  }
}

TEST(BanArgumentsTest, RelayPayloads) {
  EXPECT_EQ(format_ban_entry("lamer", 3600, "flooding"), "lamer 3600 flooding");
  // An empty reason leaves no trailing space.
  EXPECT_EQ(format_ban_entry("lamer", 0, ""), "lamer 0");
  // The name is quoted when it holds a space; the reason ends the line and stays bare.
  EXPECT_EQ(format_ban_entry("two words", 60, "a b"), "\"two words\" 60 a b");
  // Here a reason with a space is quoted too, unlike in format_ban_entry; a single word is not.
  EXPECT_EQ(format_ban_change_entry("lamer", 1'700'000'000, "spam here"),
            "lamer 1700000000 \"spam here\"");
  EXPECT_EQ(format_ban_change_entry("lamer", 0, "spam"), "lamer 0 spam");
}

} // namespace
} // namespace kestrum
