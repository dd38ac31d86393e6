/*
 * Checks how Unix seconds become local date and time texts and a UTC offset. The expected values
 * hold for one time zone, so a ScopedTimeZone has to be alive around the calls.
 */
#include "texts/local_time_text.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "server/support/scoped_time_zone.hpp"

namespace kestrum {
namespace {

TEST(LocalTimeText, WritesLocalDateAndTime) {
  const testing::ScopedTimeZone tokyo("Asia/Tokyo");
  struct Case {
    std::uint64_t seconds;
    std::string datetime;
  };
  // 1,700,000,000 is 22:13:20 UTC, so nine hours ahead it is 07:13:20 on the next day.
  const Case cases[] = {
      {0, "1970/01/01 09:00:00"},
      {1'700'000'000, "2023/11/15 07:13:20"},
      // Beyond a 64-bit tick count since 1601: the digits.
      {18'446'744'073'709'551'615ULL, "18446744073709551615"},
      {910'692'730'086ULL, "910692730086"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_local_datetime(c.seconds), c.datetime) << c.seconds;
  }
  EXPECT_EQ(format_local_date_and_time(0),
            (std::pair<std::string, std::string>{"1970/01/01", "09:00:00"}));
  // With no date to form, the time half stays empty.
  EXPECT_EQ(format_local_date_and_time(18'446'744'073'709'551'615ULL).second, "");
}

TEST(LocalTimeText, OffsetFromUtc) {
  {
    const testing::ScopedTimeZone tokyo("Asia/Tokyo");
    EXPECT_EQ(local_utc_offset_at(0), (UtcOffset{false, 9, 0, 0}));
    EXPECT_EQ(local_utc_offset_at(253'402'300'800LL), std::nullopt);
  }
  // The first member is true for a zone behind UTC, here by 3 h 30 min.
  const testing::ScopedTimeZone newfoundland("America/St_Johns");
  EXPECT_EQ(local_utc_offset_at(1'700'000'000), (UtcOffset{true, 3, 30, 0}));
}

} // namespace
} // namespace kestrum
