/*
 * Checks the conversion between millisecond counts and fixed-width UTC text, in both directions,
 * and a seconds-only text without a fraction. The millisecond formatter refuses counts outside the
 * years 0000 to 9999, while the seconds text clamps them.
 */
#include "core/utc_millis.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

// Neighbouring rows share a second or just miss one: the formatter keeps the text of the
// last second it rendered, and a row must never get its neighbour's.
TEST(UtcMillis, FormatsTheYears0000To9999) {
  // Counts before 1970 round down to the earlier second, so the fraction stays positive: -1001 is
  // -2 s + 999 ms, which reads 23:59:58.999. The row with 366 days crosses 29 February 2024 and so
  // lands on the same date a year later.
  const std::vector<std::pair<std::int64_t, std::optional<std::string>>> cases = {
      {0, "1970-01-01T00:00:00.000Z"},
      {1700000000123, "2023-11-14T22:13:20.123Z"},
      {1700000000999, "2023-11-14T22:13:20.999Z"},
      {1700000001000, "2023-11-14T22:13:21.000Z"},
      {1699999999999, "2023-11-14T22:13:19.999Z"},
      {1700000001000 + 86'400'000LL * 366, "2024-11-14T22:13:21.000Z"},
      {951782400000, "2000-02-29T00:00:00.000Z"},
      {kLastUtcMillis, "9999-12-31T23:59:59.999Z"},
      {kLastUtcMillis + 1, std::nullopt},
      {-1, "1969-12-31T23:59:59.999Z"},
      {-1000, "1969-12-31T23:59:59.000Z"},
      {-1001, "1969-12-31T23:59:58.999Z"},
      {-86400001, "1969-12-30T23:59:59.999Z"},
      {kFirstUtcMillis, "0000-01-01T00:00:00.000Z"},
      {kFirstUtcMillis - 1, std::nullopt},
  };
  for (const auto& [millis, text] : cases) {
    EXPECT_EQ(format_utc_millis(millis), text) << millis;
    // Refused counts have no text to read back.
    if (text) {
      EXPECT_EQ(parse_utc_millis(*text), millis) << *text;
    }
  }
}

TEST(UtcMillis, SecondsTextDropsTheFractionAndHoldsToTheFourDigitYears) {
  // The extreme counts are far outside the range and must give its last and first second.
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {0, "1970-01-01T00:00:00Z"},
      {-1, "1969-12-31T23:59:59Z"},
      {1797595200, "2026-12-18T12:00:00Z"},
      {std::numeric_limits<std::int64_t>::max(), "9999-12-31T23:59:59Z"},
      {std::numeric_limits<std::int64_t>::min(), "0000-01-01T00:00:00Z"},
  };
  for (const auto& [seconds, text] : cases) {
    EXPECT_EQ(utc_seconds_text(seconds), text) << seconds;
  }
}

TEST(UtcMillis, ParsesOnlyTheExactForm) {
  // The calendar is checked as well as the shape: 29 February 2023 and hour 24 are refused
  // although every digit is in place. A fraction of four digits is refused too, not cut to three.
  for (const char* text : {"2023-02-29T00:00:00.000Z", "2023-11-14T24:00:00.000Z",
                           "2023-11-14T22:13:20.123", "2023-11-14 22:13:20.123Z",
                           "2023-11-14T22:13:20.12xZ", "", "2023-11-14T22:13:20.1234Z"}) {
    EXPECT_EQ(parse_utc_millis(text), std::nullopt) << text;
  }
}

} // namespace
} // namespace kestrum
