// The merge of a Kestrum peer's registered rows: each row becomes the account it
// describes (level, counters, address number, provenance), and a row the store refuses
// does not stop the others. That the merged password logs in is the end-to-end test's.

#include "links/initial_sync/registered_rows_merge.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "async/blocking_pool.hpp"
#include "persistence/passwords/password_hash.hpp"
#include "server/persistence/account_fixture.hpp"
#include "server/support/async_test_support.hpp"

namespace kestrum::testing {
namespace registered_rows_merge_test {
namespace {

RegisteredAccountRow row_of(std::string name, std::string password) {
  RegisteredAccountRow row;
  row.name = std::move(name);
  std::string credential = encode_link_credential_text(password, false);
  row.credential = SecretBytes::take(credential);
  row.level = 2;
  row.count_a = 7;
  row.count_b = -3;           // a peer's negative count reads as none
  row.number_c = -1062731775; // 192.168.0.1 as the signed decimal of its number
  row.time_1 = 1700000000;
  row.state = 4;
  row.time_2 = 1600000000;
  row.text_a = "north";
  row.text_b = "north-op";
  row.tail = 12;
  row.time_millis = 1700000000123;
  return row;
}

// A Kestrum row's extras: the rate only with its state and time, the balance only with
// its time.
TEST(RegisteredRowsMerge, TheExtrasTakeTheRateAndBalanceWithTheirVersions) {
  struct Case {
    const char* what;
    std::optional<double> rate;
    std::uint8_t flag;
    std::optional<std::int64_t> millis;
    std::optional<LinkedOnlineRate> online_rate;
    std::optional<LinkedAccountBalance> balance;
  };
  const std::vector<Case> cases = {
      {"an online rate and a timed balance", 0.25, 1, 1700000000123,
       LinkedOnlineRate{0.25, true, 1699999000}, LinkedAccountBalance{false, 12, 1700000000123}},
      {"an offline rate", 0.5, 0, 0, LinkedOnlineRate{0.5, false, 1699999000},
       LinkedAccountBalance{false, 12, 0}},
      {"a rate without its state, a balance without its time", 0.25, kRateFlagAbsent, std::nullopt,
       std::nullopt, std::nullopt},
      {"no rate", std::nullopt, kRateFlagAbsent, 5, std::nullopt,
       LinkedAccountBalance{false, 12, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RegisteredAccountRow row = row_of("Ann", "secret");
    row.online_rate = c.rate;
    row.rate_flag = c.flag;
    row.rate_count = c.flag == kRateFlagAbsent ? 0 : 1699999000;
    row.time_millis = c.millis;
    row.ipv6_address = parse_ip_address("2001:db8::1");
    const LinkedAccountInput input = linked_account_input(std::move(row));
    EXPECT_EQ(input.extras.online_rate, c.online_rate);
    EXPECT_EQ(input.extras.point_balance, c.balance);
    EXPECT_EQ(input.extras.last_ipv6, "2001:db8::1");
  }
}

TEST(RegisteredRowsMerge, RowsBecomeAccountsAndARefusedRowLeavesTheOthers) {
  const LinkedAccountInput input = linked_account_input(row_of("Ann", "secret"));
  EXPECT_EQ(input.record.last_ipv4, 3232235521U);
  EXPECT_EQ(input.record.uploads, 0U);
  EXPECT_EQ(input.record.created, 1600000000U);
  EXPECT_EQ(input.extras.point_balance, (LinkedAccountBalance{false, 12, 1700000000123}));

  AccountDatabase db;
  std::vector<RegisteredAccountRow> rows;
  rows.push_back(row_of("Ann", "secret"));
  rows.push_back(row_of("no good", "secret")); // a name no account may take
  rows.push_back(row_of("Cy", "other"));
  boost::asio::io_context io;
  ::testing::internal::CaptureStderr();
  (void)testing::run_coro(io, [&] { return merge_registered_rows(db.database(), nullptr, std::move(rows)); });
  const std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(text(db, "SELECT group_concat(username, ',') FROM (SELECT username FROM users ORDER "
                     "BY username_key)"),
            "Ann,Cy");
  EXPECT_EQ(
      text(db, "SELECT level || ' ' || downloads || ' ' || uploads || ' ' || last_ipv4 || "
               "' ' || last_seen || ' ' || state_bits || ' ' || created || ' ' || "
               "user_link_sync.created_by || ' ' || last_set_by FROM users JOIN user_link_sync ON "
               "user_id = id WHERE username_key = 'ann'"),
      "2 7 0 3232235521 1700000000 4 1600000000 north north-op");
  EXPECT_EQ(number(db, "SELECT count(*) FROM registration_presence WHERE present = 1"), 2);
  EXPECT_NE(
      err.find("KESTRUM_SERVER_LINK_REGISTERED_SYNC_DEGRADED error_id=registered-merge-failed "
               "count=1"),
      std::string::npos)
      << err;
}

// Rows of one account merge in the order received even with many lanes: a second row of
// the same version and another password is refused against the first, so the first row's
// level must stand (the reverse order would leave the second's). Other accounts merge
// alongside, and a refused row is still counted once.
TEST(RegisteredRowsMerge, ManyLanesKeepEachAccountsRowsInOrder) {
  AccountDatabase db;
  std::vector<RegisteredAccountRow> rows;
  constexpr int kPairs = 10;
  for (int n = 0; n < kPairs; ++n) {
    RegisteredAccountRow first = row_of("Pair" + std::to_string(n), "first");
    first.level = 1;
    rows.push_back(std::move(first));
    if (n == 4) {
      rows.push_back(row_of("no good", "secret"));
    }
    rows.push_back(row_of("Solo" + std::to_string(n), "solo"));
  }
  for (int n = 0; n < kPairs; ++n) {
    // Same version, another password and level; the name in another case folds alike.
    RegisteredAccountRow second = row_of("PAIR" + std::to_string(n), "second");
    second.level = 3;
    rows.push_back(std::move(second));
  }
  // The pool is made after the loop, so it is joined before the loop goes: a pool job may
  // still drop its copy of a lane's strand after the merge has ended.
  boost::asio::io_context io;
  BlockingPool pool(16);
  ::testing::internal::CaptureStderr();
  (void)testing::run_coro(
      io, [&] { return merge_registered_rows(db.database(), &pool, std::move(rows), nullptr, 8); });
  const std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(text(db, "SELECT group_concat(username || '=' || level, ',') FROM (SELECT username, "
                     "level FROM users WHERE username_key LIKE 'pair%' ORDER BY username_key)"),
            "Pair0=1,Pair1=1,Pair2=1,Pair3=1,Pair4=1,Pair5=1,Pair6=1,Pair7=1,Pair8=1,Pair9=1");
  EXPECT_EQ(number(db, "SELECT count(*) FROM users WHERE username_key LIKE 'solo%' AND level = 2"),
            kPairs);
  EXPECT_NE(
      err.find("KESTRUM_SERVER_LINK_REGISTERED_SYNC_DEGRADED error_id=registered-merge-failed "
               "count=1\n"),
      std::string::npos)
      << err;
}

} // namespace
} // namespace registered_rows_merge_test
} // namespace kestrum::testing
