// The extras of a merged linked account: the online rate taken only when it is the
// larger once both sides are brought to the present, the address, and the balance under
// its newer-pair rule (forced by a reset), on a real migrated database.

#include "persistence/links/linked_account_extras.hpp"

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "server/persistence/account_fixture.hpp"

namespace kestrum::testing {
namespace linked_account_extras_test {
namespace {

using Kind = AccountStoreError::Kind;

// The present passed to each apply call, in seconds, so decay and growth are measured against a
// fixed time and not the wall clock. Balance times in this file are milliseconds instead.
constexpr std::int64_t kNow = 1'800'000'000;
constexpr std::int64_t kDay = 86400;
constexpr std::int64_t kWeek = 7 * kDay;

class LinkedAccountExtrasTest : public ::testing::Test {
protected:
  // Fresh for each test, but shared by the cases of a test's loop, which therefore put back the
  // rows they depend on before each case.
  AccountDatabase db;

  // Ann (1) is registered with 10 points as of 2 s past the epoch; Lapsed (2) is not
  // present any more.
  void SetUp() override {
    db.add_account(1, "Ann");
    db.add_account(2, "Lapsed", false);
    // Both accounts get points, so what sets Lapsed apart in the tests below is its missing
    // presence, not a missing balance.
    for (unsigned char n = 1; n <= 2; ++n) {
      db.add_points(n, 10, "1970-01-01T00:00:02.000Z");
    }
  }

  // A plain INSERT that does not replace an earlier row, so the caller empties the table first.
  void store_rate(unsigned char n, const LinkedOnlineRate& rate) {
    db.exec(fmt::format("INSERT INTO user_online_rates (user_id, online_rate, rate_online, "
                        "rate_updated_at) VALUES ({}, {}, {}, {})",
                        blob_literal(test_id(n)), rate.rate, rate.online ? 1 : 0, rate.updated_at));
  }
  std::string rate(unsigned char n) { return testing::online_rate_text(db, n); }
  // The argument is the select list together with its FROM clause; the WHERE is added here, so it
  // must not bring its own.
  std::string ann(const std::string& sql_of_row) {
    return testing::text(
        db, fmt::format("SELECT {} WHERE user_id = {}", sql_of_row, blob_literal(test_id(1))));
  }
  // The value tells whether the balance was written; a changed rate or address does not show in
  // it.
  std::expected<bool, AccountStoreError> apply(unsigned char n, const LinkedAccountExtras& extras,
                                               bool take_address, bool reset) {
    return apply_linked_account_extras(db.connection(), test_id(n), extras, take_address, reset,
                                       kNow);
  }
};

// Builds the text that online_rate_text is compared with: rate, online flag, time. Six decimals
// hide floating-point noise in the computed rates.
std::string rate_text(double rate, int online, std::int64_t at) {
  return fmt::format("{:.6f} {} {}", rate, online, at);
}

// An offline rate decays towards 0 and an online one climbs towards 1, the gap shrinking by a
// factor e per week. A rate that is taken is stored at its present value, under the local online
// flag and the later of the local time and now; with no local row it is stored offline.
TEST_F(LinkedAccountExtrasTest, TheRemoteRateWinsOnlyWhenLargerAtThePresent) {
  // One day is a seventh of the decay week: 0.9 * exp(-1/7) is about 0.780, still above the local
  // 0.5.
  const double day_offline = 0.9 * std::exp(-1.0 / 7.0);
  struct Case {
    const char* what;
    std::optional<LinkedOnlineRate> local;
    std::optional<LinkedOnlineRate> remote;
    bool reset;
    std::string stored;
  };
  // A local rate that wins is left as stored, not rewritten at its present value: 0.5 online for a
  // week counts as 1 - 0.5/e, about 0.816, against 0.8, yet the row keeps 0.5 and its old time. In
  // the equal case the times are 10 s old because taking the remote rate would move the time to
  // now and so show.
  const std::vector<Case> cases = {
      {"no local row: taken, offline as of now", std::nullopt, LinkedOnlineRate{0.4, true, kNow},
       false, rate_text(0.4, 0, kNow)},
      {"a day-old 0.9 offline beats a local 0.5 online now; the local state stays",
       LinkedOnlineRate{0.5, true, kNow}, LinkedOnlineRate{0.9, false, kNow - kDay}, false,
       rate_text(day_offline, 1, kNow)},
      {"a smaller remote rate: kept", LinkedOnlineRate{0.5, false, kNow},
       LinkedOnlineRate{0.3, true, kNow}, false, rate_text(0.5, 0, kNow)},
      {"an equal remote rate: kept", LinkedOnlineRate{0.5, false, kNow - 10},
       LinkedOnlineRate{0.5, false, kNow - 10}, false, rate_text(0.5, 0, kNow - 10)},
      {"the local rate rose online for a week: larger than the remote 0.8",
       LinkedOnlineRate{0.5, true, kNow - kWeek}, LinkedOnlineRate{0.8, false, kNow}, false,
       rate_text(0.5, 1, kNow - kWeek)},
      {"the remote rate rose online for a week: larger than the local 0.8",
       LinkedOnlineRate{0.8, false, kNow}, LinkedOnlineRate{0.6, true, kNow - kWeek}, false,
       rate_text(1.0 - 0.4 * std::exp(-1.0), 0, kNow)},
      {"a local time ahead of now is kept", LinkedOnlineRate{0.2, false, kNow + 100},
       LinkedOnlineRate{0.7, false, kNow}, false, rate_text(0.7, 0, kNow + 100)},
      {"a reset drops the local rate first", LinkedOnlineRate{0.9, true, kNow},
       LinkedOnlineRate{0.2, true, kNow}, true, rate_text(0.2, 0, kNow)},
      {"no remote rate: the local one stays", LinkedOnlineRate{0.9, true, kNow - 5}, std::nullopt,
       false, rate_text(0.9, 1, kNow - 5)},
      {"no remote rate and a reset: none", LinkedOnlineRate{0.9, true, kNow}, std::nullopt, true,
       "<none>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this a row left by the previous case would stand in for the missing local one.
    db.exec("DELETE FROM user_online_rates");
    if (c.local) {
      store_rate(1, *c.local);
    }
    const auto applied = apply(1, LinkedAccountExtras{.online_rate = c.remote}, false, c.reset);
    ASSERT_TRUE(applied.has_value()) << error_debug(applied.error());
    EXPECT_FALSE(*applied) << "no balance was sent";
    EXPECT_EQ(rate(1), c.stored);
  }

  // An account whose registration is not present gets no rate row.
  ASSERT_TRUE(
      apply(2, LinkedAccountExtras{.online_rate = LinkedOnlineRate{0.5, true, kNow}}, true, true)
          .has_value());
  // The call succeeds and skips the rate, unlike a balance for the same account, which is refused
  // in the last test.
  EXPECT_EQ(rate(2), "<none>");
}

TEST_F(LinkedAccountExtrasTest, TheAddressAndTheBalanceFollowTheFlags) {
  struct Case {
    const char* what;
    std::optional<std::string> address;
    std::optional<LinkedAccountBalance> balance;
    bool take_address;
    bool reset;
    // Follows the balance alone: the case that only stores a new address expects false.
    bool written;
    std::string stored_address;
    std::string stored_balance; // "<balance> <updated_at>"
  };
  const std::string kept = "10 1970-01-01T00:00:02.000Z";
  // The stored pair is 10 at 2000 ms. A balance at 3000 wins by time; one at 1000 needs its own
  // force flag or a reset. With no address sent, take_address alone keeps the stored one, while a
  // reset clears it.
  const std::vector<Case> cases = {
      {"nothing sent: nothing changes", std::nullopt, std::nullopt, true, false, false,
       "2001:db8::1", kept},
      {"an address taken, a newer balance written", "2001:db8::2",
       LinkedAccountBalance{false, 20, 3000}, true, false, true, "2001:db8::2",
       "20 1970-01-01T00:00:03.000Z"},
      {"an address not to take, an older balance", "2001:db8::2",
       LinkedAccountBalance{false, 20, 1000}, false, false, false, "2001:db8::1", kept},
      {"an older balance that is forced", std::nullopt, LinkedAccountBalance{true, 20, 1000}, false,
       false, true, "2001:db8::1", "20 1970-01-01T00:00:01.000Z"},
      {"a reset forces an older balance and drops the address", std::nullopt,
       LinkedAccountBalance{false, -4, 1000}, true, true, true, "<none>",
       "-4 1970-01-01T00:00:01.000Z"},
      {"a reset with an address takes the new one", "2001:db8::3", std::nullopt, true, true, false,
       "2001:db8::3", kept},
      {"the same pair, even forced, writes nothing", std::nullopt,
       LinkedAccountBalance{true, 10, 2000}, true, true, false, "<none>", kept},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    db.exec(fmt::format("UPDATE user_link_sync SET last_ipv6 = '2001:db8::1' WHERE user_id = {}",
                        blob_literal(test_id(1))));
    // Balance and time are restored together, since an earlier case may have changed both and the
    // next is judged against the pair.
    db.exec(fmt::format("UPDATE point_accounts SET balance = 10, updated_at = "
                        "'1970-01-01T00:00:02.000Z' WHERE user_id = {}",
                        blob_literal(test_id(1))));
    const auto applied =
        apply(1, LinkedAccountExtras{.last_ipv6 = c.address, .point_balance = c.balance},
              c.take_address, c.reset);
    ASSERT_TRUE(applied.has_value()) << error_debug(applied.error());
    EXPECT_EQ(*applied, c.written);
    // A cleared address is NULL, which coalesce turns into comparable text.
    EXPECT_EQ(ann("coalesce(last_ipv6, '<none>') FROM user_link_sync"), c.stored_address);
    EXPECT_EQ(ann("balance || ' ' || updated_at FROM point_accounts"), c.stored_balance);
  }
}

TEST_F(LinkedAccountExtrasTest, BalancesThePointStatementsRefuseAreInvalidAccounts) {
  struct Case {
    const char* what;
    unsigned char user;
    std::int64_t millis;
    Kind kind;
  };
  // Both times are later than the stored 2000 ms, so neither balance is turned down merely for
  // being older. 253402300800000 ms is the first instant of the year 10000, one past what a
  // four-digit year can hold.
  const std::vector<Case> cases = {
      {"an account no longer registered", 2, 5000, Kind::InvalidStoredAccount},
      {"a time past the year 9999", 1, 253402300800000, Kind::InvalidStoredAccount},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto applied = apply(
        c.user, LinkedAccountExtras{.point_balance = LinkedAccountBalance{false, 20, c.millis}},
        false, false);
    ASSERT_FALSE(applied.has_value());
    EXPECT_EQ(applied.error().kind, c.kind);
  }

  // A failing statement stays a storage failure.
  db.exec("DROP TABLE point_accounts");
  // Ann and 5000 ms would pass both checks above, leaving the dropped table as the cause. This has
  // to come last, as the table is gone for the rest of the test.
  const auto failed = apply(
      1, LinkedAccountExtras{.point_balance = LinkedAccountBalance{false, 20, 5000}}, false, false);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, Kind::Storage);
}

} // namespace
} // namespace linked_account_extras_test
} // namespace kestrum::testing
