#include "persistence/accounts/online_rate_changes.hpp"

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "persistence/accounts/online_rate.hpp"
#include "server/persistence/account_fixture.hpp"

namespace kestrum::testing {
namespace online_rate_changes {
namespace {

constexpr std::int64_t kWeek = 7 * 86400;
const double kOneWeekOnline = 1.0 - std::exp(-1.0);

TEST(OnlineRateAdvance, MovesTowardsTheStateThatLastedBySpanAndTimeConstant) {
  struct Case {
    double rate;
    bool online;
    std::int64_t elapsed;
    std::uint32_t days;
    double expected;
  };
  const std::vector<Case> cases = {
      {0.0, true, kWeek, 7, kOneWeekOnline},
      {1.0, false, kWeek, 7, std::exp(-1.0)},
      {0.5, true, 2 * kWeek, 14, 1.0 - 0.5 * std::exp(-1.0)},
      {0.3, true, 0, 7, 0.3},   // no span
      {0.3, true, -50, 7, 0.3}, // a span backwards
      {1.0, true, kWeek, 7, 1.0}, // already at the target
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(project_stored_online_rate(c.rate, c.online ? 1 : 0, 0, c.elapsed, c.days),
                c.expected, 1e-12)
        << c.rate << " " << c.online << " " << c.elapsed;
  }
}

class OnlineRateChanges : public ::testing::Test {
protected:
  AccountDatabase db;

  void SetUp() override {
    db.add_account(1, "Alice");
    db.add_account(2, "Lapsed", false);
  }

  std::string row(unsigned char n) { return testing::online_rate_text(db, n); }
  void record(unsigned char n, bool online, std::int64_t at) {
    ASSERT_TRUE(record_online_rate_change(db.connection(), test_id(n), online, at).has_value());
  }
};

TEST_F(OnlineRateChanges, EventsAccountForTheStateThatLastedAndIgnoreOlderOnes) {
  record(2, true, 100); // no active registration: no row
  EXPECT_EQ(row(2), "<none>");

  record(1, true, 1000);
  EXPECT_EQ(row(1), "0.000000 1 1000");
  record(1, false, 1000 + kWeek);
  EXPECT_EQ(row(1), fmt::format("{:.6f} 0 {}", kOneWeekOnline, 1000 + kWeek));
  // An older event changes nothing; one at the same moment only changes the state.
  record(1, true, 500);
  EXPECT_EQ(row(1), fmt::format("{:.6f} 0 {}", kOneWeekOnline, 1000 + kWeek));
  record(1, true, 1000 + kWeek);
  EXPECT_EQ(row(1), fmt::format("{:.6f} 1 {}", kOneWeekOnline, 1000 + kWeek));

  // By name: the account key; an unknown or lapsed name is nothing to do.
  ASSERT_TRUE(record_online_rate_change_by_name(db.connection(), "alice", false, 1000 + 2 * kWeek)
                  .has_value());
  EXPECT_EQ(row(1).substr(9), fmt::format("0 {}", 1000 + 2 * kWeek));
  EXPECT_TRUE(record_online_rate_change_by_name(db.connection(), "nobody", true, 1).has_value());
  EXPECT_TRUE(record_online_rate_change_by_name(db.connection(), "lapsed", true, 1).has_value());
  EXPECT_EQ(row(2), "<none>");
}

TEST_F(OnlineRateChanges, TheStartOfARunClosesRatesUpToWhenThePreviousRunWasAlive) {
  constexpr std::int64_t kSince = 1'000'020; // K, a multiple of 60
  db.add_account(3, "Bob");
  db.exec(fmt::format("INSERT INTO user_online_rates VALUES ({}, 0.0, 1, {}), ({}, 0.5, 0, {})",
                      blob_literal(test_id(1)), kSince, blob_literal(test_id(3)), kSince));

  // Without metric buckets nothing is accounted: the rows only go offline.
  auto closed = close_open_online_rates(db.connection(), kSince + 86400);
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(*closed, 1u);
  EXPECT_EQ(row(1), fmt::format("0.000000 0 {}", kSince + 86400));
  EXPECT_EQ(row(3), fmt::format("0.500000 0 {}", kSince + 86400));

  // The last minute bucket ended an hour after K: only that hour counts as online.
  db.exec(fmt::format("UPDATE user_online_rates SET online_rate = 0.0, rate_online = 1, "
                      "rate_updated_at = {} WHERE user_id = {}",
                      kSince, blob_literal(test_id(1))));
  db.exec(fmt::format("INSERT INTO metric_buckets (bucket_start_utc, bucket_width_seconds, "
                      "cpu_average, cpu_maximum, memory_average, memory_maximum, sample_count) "
                      "VALUES ({}, 60, 0, 0, 0, 0, 1), ({}, 300, 0, 0, 0, 0, 1)",
                      kSince + 3540, kSince + 7200));
  closed = close_open_online_rates(db.connection(), kSince + 86400);
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(*closed, 1u);
  EXPECT_EQ(row(1), fmt::format("{:.6f} 0 {}", project_stored_online_rate(0.0, 1, 0, 3600, 7),
                                kSince + 86400));
  EXPECT_EQ(*close_open_online_rates(db.connection(), kSince + 86400), 0u);
}

} // namespace
} // namespace online_rate_changes
} // namespace kestrum::testing
