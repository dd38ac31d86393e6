#include "persistence/access/ban_times.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

TEST(BanTimes, FormatUtcTimestamp) {
  struct Case {
    std::int64_t seconds;
    std::optional<std::string> text; // none: InvalidAccountInput
  };
  const std::vector<Case> cases{
      {0, "1970-01-01T00:00:00Z"},
      {-1, "1969-12-31T23:59:59Z"},
      {951782400, "2000-02-29T00:00:00Z"},
      {1709251199, "2024-02-29T23:59:59Z"},
      {4107542400, "2100-03-01T00:00:00Z"}, // 2100 is not a leap year
      {253402300799, "9999-12-31T23:59:59Z"},
      {253402300800, std::nullopt},
      {-62167219200, "0000-01-01T00:00:00Z"},
      {-62167219201, "-001-12-31T23:59:59Z"}, // the sign is one of the four places
      {-377705116800, "-9999-01-01T00:00:00Z"},
      {-31556908800, "0970-01-01T00:00:00Z"},
      {-377705116801, std::nullopt},
      {INT64_MIN, std::nullopt},
      {INT64_MAX, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto text = format_utc_timestamp(c.seconds);
    if (c.text) {
      ASSERT_TRUE(text.has_value()) << c.seconds;
      EXPECT_EQ(*text, *c.text);
    } else {
      ASSERT_FALSE(text.has_value()) << c.seconds;
      EXPECT_EQ(text.error().kind, AccountStoreError::Kind::InvalidAccountInput);
    }
  }
}

TEST(BanTimes, BanRecordTimesValid) {
  const LinkBanRow valid{.banned_at = 100, .expires_at = 200, .last_attempt = 150, .tries = 2};
  struct Case {
    const char* name;
    LinkBanRow row;
    bool valid;
  };
  auto with = [&valid](auto change) {
    LinkBanRow row = valid;
    change(row);
    return row;
  };
  const std::vector<Case> cases{
      {"valid", valid, true},
      {"never expires", with([](LinkBanRow& r) { r.expires_at = 0; }), true},
      {"banned at the last second", with([](LinkBanRow& r) { r.banned_at = 253402300799; }), true},
      {"negative banned-at", with([](LinkBanRow& r) { r.banned_at = -1; }), false},
      {"negative expiry", with([](LinkBanRow& r) { r.expires_at = -1; }), false},
      {"negative attempt", with([](LinkBanRow& r) { r.last_attempt = -1; }), false},
      {"negative tries", with([](LinkBanRow& r) { r.tries = -1; }), false},
      {"banned after 9999", with([](LinkBanRow& r) { r.banned_at = 253402300800; }), false},
      {"expires after 9999", with([](LinkBanRow& r) { r.expires_at = 253402300800; }), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ban_record_times_valid(c.row), c.valid) << c.name;
  }
}

} // namespace
} // namespace kestrum
