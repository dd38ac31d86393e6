/*
 * Exercises the functions that change a stored account: friend mark, flag word, level, last
 * address, transfer counts, recovery address and password reissue. A test seeds an in-test
 * database, calls a writer, then reads the columns with plain SQL, so the stored result is judged
 * apart from the return value. Refusals are checked twice over, by error kind and by rows that
 * stayed as they were. Many writers demand a present account, while some need only a link sync row
 * or nothing at all, and the tests pin down which is which.
 */
#include "persistence/accounts/account_mutations.hpp"

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/users/user_mode.hpp"
#include "server/persistence/account_fixture.hpp"

namespace kestrum::testing {
namespace {

using AccountErrorKind = AccountStoreError::Kind;

// 2^63 is one more than a signed 64-bit column can hold; the largest storable value is 2^63 - 1.
constexpr std::uint64_t kTooLarge = std::uint64_t{1} << 63;

// The leading space lets the clause be appended straight to a table name. It fits only tables
// keyed by user_id, so not users (id) or friend_accounts (account_id).
std::string of(unsigned char n) {
  return " WHERE user_id = " + blob_literal(test_id(n));
}

// The column is signed, and the cast allows comparison with unsigned masks. A negative value would
// come out with bit 63 set.
std::uint64_t state_bits(AccountDatabase& db, unsigned char n = 1) {
  return static_cast<std::uint64_t>(number(db, "SELECT state_bits FROM user_link_sync" + of(n)));
}

// A failed ASSERT returns from this helper only, not from the calling test. It still has to come
// first, because error() may be read only when the result holds no value.
template <class T>
void expect_error(const std::expected<T, AccountStoreError>& result, AccountErrorKind kind) {
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, kind) << error_debug(result.error());
}

TEST(AccountMutations, FriendMarkReportsWhetherItChanged) {
  AccountDatabase db;
  db.add_account(1, "alice");
  db.add_account(2, "gone", /*present=*/false);
  const Database& database = db.database();

  EXPECT_EQ(set_friend_account(database, account(1), true), true);
  // Marking twice is no error: the answer is false and, as the count shows, no second row appears.
  EXPECT_EQ(set_friend_account(database, account(1), true), false);
  EXPECT_EQ(number(db, "SELECT COUNT(*) FROM friend_accounts"), 1);
  EXPECT_EQ(set_friend_account(database, account(1), false), true);
  EXPECT_EQ(set_friend_account(database, account(1), false), false);
  // Removal is refused as well, so a false from removing always means a present account without a
  // mark.
  for (const bool add : {true, false}) {
    expect_error(set_friend_account(database, account(2), add), AccountErrorKind::AccountNotFound);
    expect_error(set_friend_account(database, account(9), add), AccountErrorKind::AccountNotFound);
  }
  EXPECT_EQ(number(db, "SELECT COUNT(*) FROM friend_accounts"), 0);
}

// The three writers of the flag word, one after another on the same account: each
// changes only its own bits. The word starts with every bit that no writer owns set.
TEST(AccountMutations, FlagWritersKeepEachOthersBits) {
  // These are bits 19, 30 and 62. Bit 62 is the highest one that keeps the signed column from
  // going negative.
  constexpr std::uint64_t kForeign = 0x80000 | (std::uint64_t{1} << 30) | (std::uint64_t{1} << 62);
  // One write with the answer it must give and the whole flag word expected afterwards, not just
  // the bits it touched.
  struct Step {
    const char* name;
    std::function<std::expected<bool, AccountStoreError>(const Database&)> run;
    bool result;
    std::uint64_t word;
  };
  // Wraps the writer so that success becomes true and all steps share one signature. The inner
  // lambda captures by copy because it is run after this call has returned and its parameters are
  // gone.
  const auto modes = [](std::uint64_t bits, bool hidden) {
    return [=](const Database& db) -> std::expected<bool, AccountStoreError> {
      auto done = set_user_modes(db, account(1), bits, hidden);
      if (!done) {
        return std::unexpected(done.error());
      }
      return true;
    };
  };
  const auto cloak = [](bool on) {
    return [=](const Database& db) -> std::expected<bool, AccountStoreError> {
      auto done = set_cloak_flag(db, account(1), on);
      if (!done) {
        return std::unexpected(done.error());
      }
      return true;
    };
  };
  // No wrapping is needed here, since the swap already answers with a bool: whether the stored
  // flag matched the expectation and was changed.
  const auto muzzle = [](bool expected, bool now) {
    return [=](const Database& db) { return swap_muzzle_flag(db, account(1), expected, now); };
  };
  // The order matters, as each word builds on the one before. Muzzle is 0x1 and cloak 0x8,
  // together 0x9. Modes 0x4004 give 0x400D; modes 0x2 then clear 0x4004 but keep 0x9, giving 0xB.
  // The stale swap expects no muzzle while 0x1 is set, so it answers false and leaves 0xB.
  // Unmuzzling gives 0xA and uncloaking 0x2.
  const std::vector<Step> steps = {
      {"muzzle", muzzle(false, true), true, kForeign | 0x1},
      {"cloak", cloak(true), true, kForeign | 0x9},
      {"modes keep muzzle and cloak", modes(0x4004, false), true, kForeign | 0x400D},
      {"modes replace modes", modes(0x2, true), true, kForeign | 0xB},
      {"muzzle swap with a stale expectation", muzzle(false, true), false, kForeign | 0xB},
      {"unmuzzle", muzzle(true, false), true, kForeign | 0xA},
      {"uncloak", cloak(false), true, kForeign | 0x2},
      {"cloak twice", cloak(true), true, kForeign | 0xA},
      {"cloak twice", cloak(true), true, kForeign | 0xA},
      {"all mode bits", modes(protocol::ALL_USER_MODE_BITS, false), true,
       kForeign | 0x8 | protocol::ALL_USER_MODE_BITS},
  };
  AccountDatabase db;
  db.add_account(1, "alice");
  db.exec("UPDATE user_link_sync SET state_bits = " + std::to_string(kForeign));
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const auto result = step.run(db.database());
    ASSERT_TRUE(result.has_value()) << error_debug(result.error());
    EXPECT_EQ(*result, step.result);
    EXPECT_EQ(state_bits(db), step.word);
  }
  // The last modes step passed hidden = false, after an earlier one had passed true, so the latest
  // call decides.
  EXPECT_EQ(text(db, "SELECT generic_wallop_preference FROM user_state" + of(1)), "visible");
}

TEST(AccountMutations, FlagWritersOnAccountsThatAreNotRegistered) {
  AccountDatabase db;
  db.add_account(1, "gone", /*present=*/false);
  db.add_account(2, "nosync", true, /*link_sync=*/false);
  const Database& database = db.database();
  // Three ways to be unregistered: a row that is not present, a present account without a link
  // sync row, and an id that was never added.
  for (const unsigned char n : {1, 2, 9}) {
    SCOPED_TRACE(n);
    expect_error(set_cloak_flag(database, account(n), true), AccountErrorKind::AccountNotFound);
    // The swap reports false instead of an error, so its caller cannot tell a missing account from
    // a stale expectation.
    EXPECT_EQ(swap_muzzle_flag(database, account(n), false, true), false);
    expect_error(set_user_modes(database, account(n), 0x4, true),
                 AccountErrorKind::AccountNotFound);
  }
  // Account 1 does have a flag word, so its refusals come from presence alone. The word still
  // reads 5, which is bits 0 and 2.
  EXPECT_EQ(state_bits(db, 1), 5u);
}

TEST(AccountMutations, UserModesStoreTheWallopPreference) {
  AccountDatabase db;
  db.add_account(1, "alice");
  // With the row gone, the first call has to create it; the second one then changes an existing
  // row.
  db.exec("DELETE FROM user_state");
  ASSERT_TRUE(set_user_modes(db.database(), account(1), 0x4000, true));
  EXPECT_EQ(text(db, "SELECT generic_wallop_preference FROM user_state" + of(1)), "hidden");
  ASSERT_TRUE(set_user_modes(db.database(), account(1), 0, false));
  EXPECT_EQ(text(db, "SELECT generic_wallop_preference FROM user_state" + of(1)), "visible");

  // A negative word is rejected as invalid stored data. The call asked for "hidden", yet the
  // preference stays "visible", so flag word and preference are written together or not at all.
  db.exec("UPDATE user_link_sync SET state_bits = -1");
  expect_error(set_user_modes(db.database(), account(1), 0x4, true),
               AccountErrorKind::InvalidStoredAccount);
  EXPECT_EQ(text(db, "SELECT generic_wallop_preference FROM user_state" + of(1)), "visible");
}

// Every guarded write moves the clock on by two once it took it, whatever its outcome;
// a refused argument leaves the clock alone.
TEST(AccountMutations, GuardedWritesMoveTheRevisionClock) {
  // A case with its expected result and how far the clock must advance: 2 once the write is under
  // way, 0 if it stops at its arguments or uses no clock.
  struct Case {
    const char* name;
    std::function<bool(const Database&)> run; // true when the write succeeded
    bool succeeds;
    std::uint64_t clock_moves;
  };
  // Failures fall into two groups. A missing account or stale level is found only after the clock
  // was taken, so it costs 2. An empty actor or a bit outside the modes is refused beforehand and
  // costs 0; that includes 0x1 and 0x8, which belong to the muzzle and cloak writers.
  const Case cases[] = {
      {"cloak", [](const Database& db) { return set_cloak_flag(db, account(1), true).has_value(); },
       true, 2},
      {"cloak, no account",
       [](const Database& db) { return set_cloak_flag(db, account(9), true).has_value(); }, false,
       2},
      {"muzzle",
       [](const Database& db) { return swap_muzzle_flag(db, account(1), true, false).has_value(); },
       true, 2},
      {"level",
       [](const Database& db) {
         return change_user_level(db, account(1), UserLevel::User, UserLevel::Admin, "op")
             .has_value();
       },
       true, 2},
      {"level, stale",
       [](const Database& db) {
         // The stored level is User, so expecting Elite makes this the losing side of a
         // compare-and-set.
         return change_user_level(db, account(1), UserLevel::Elite, UserLevel::Admin, "op")
             .has_value();
       },
       false, 2},
      {"level, bad actor",
       [](const Database& db) {
         return change_user_level(db, account(1), UserLevel::User, UserLevel::Admin, "")
             .has_value();
       },
       false, 0},
      {"modes",
       [](const Database& db) { return set_user_modes(db, account(1), 0x4, true).has_value(); },
       true, 2},
      {"modes, muzzle bit",
       [](const Database& db) { return set_user_modes(db, account(1), 0x1, true).has_value(); },
       false, 0},
      {"modes, cloak bit",
       [](const Database& db) { return set_user_modes(db, account(1), 0x8, true).has_value(); },
       false, 0},
      {"modes, bit 19",
       [](const Database& db) { return set_user_modes(db, account(1), 0x80000, true).has_value(); },
       false, 0},
      {"modes, bit 40",
       [](const Database& db) {
         // The shift is done on a 64-bit value, since shifting a 32-bit int by 40 would be
         // undefined.
         return set_user_modes(db, account(1), std::uint64_t{1} << 40, true).has_value();
       },
       false, 0},
      {"transfer counts take no clock",
       [](const Database& db) { return set_transfer_counts(db, account(1), 1, 2).has_value(); },
       true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new database per case keeps the flag word, level and clock of one case out of the next.
    AccountDatabase db;
    db.add_account(1, "alice");
    // Read after the account was added, so the difference below covers the tested call alone.
    const std::uint64_t before = db.database().auth_revision_clock()->value();
    const std::uint64_t word = state_bits(db);
    EXPECT_EQ(c.run(db.database()), c.succeeds);
    EXPECT_EQ(db.database().auth_revision_clock()->value(), before + c.clock_moves);
    // Whichever way a case fails, neither the flag word nor the level may have moved; 1 is the
    // level of UserLevel::User.
    if (!c.succeeds) {
      EXPECT_EQ(state_bits(db), word);
      EXPECT_EQ(number(db, "SELECT level FROM users"), 1);
    }
  }
}

TEST(AccountMutations, LevelChangeIsACompareAndSet) {
  AccountDatabase db;
  db.add_account(1, "alice");
  db.add_account(2, "gone", /*present=*/false);
  const Database& database = db.database();

  // The change applies only while the stored level equals the expected one. It also stamps
  // updated_at and records the actor in the link sync row, as the next checks show.
  ASSERT_TRUE(change_user_level(database, account(1), UserLevel::User, UserLevel::Moderator, "op"));
  EXPECT_EQ(number(db, "SELECT level FROM users WHERE username = 'alice'"), 2);
  EXPECT_GT(number(db, "SELECT updated_at FROM users WHERE username = 'alice'"), 10);
  EXPECT_EQ(text(db, "SELECT last_set_by FROM user_link_sync" + of(1)), "op");

  // Another change landed first: nothing is written.
  expect_error(change_user_level(database, account(1), UserLevel::User, UserLevel::Admin, "late"),
               AccountErrorKind::AccountNotFound);
  // The stored level is 2, not the expected 1, so both the level and the name of the earlier actor
  // survive.
  EXPECT_EQ(number(db, "SELECT level FROM users WHERE username = 'alice'"), 2);
  EXPECT_EQ(text(db, "SELECT last_set_by FROM user_link_sync" + of(1)), "op");

  expect_error(change_user_level(database, account(2), UserLevel::User, UserLevel::Admin, "op"),
               AccountErrorKind::AccountNotFound);
}

TEST(AccountMutations, LevelActorMustBePrintable) {
  // The NUL entry passes its length, because a plain literal would end at the NUL. The two-byte
  // sequences are U+0085 and U+009F, control characters beyond ASCII, and 0xFF can never occur in
  // valid UTF-8.
  const std::string refused[] = {
      "",           "a\tb", "line\n", std::string("nul\0", 4), "del\x7f", "next\xc2\x85line",
      "c1\xc2\x9f", "\xff"};
  AccountDatabase db;
  db.add_account(1, "alice");
  for (const std::string& actor : refused) {
    SCOPED_TRACE(actor);
    expect_error(
        change_user_level(db.database(), account(1), UserLevel::User, UserLevel::Admin, actor),
        AccountErrorKind::InvalidAccountInput);
  }
  EXPECT_EQ(number(db, "SELECT level FROM users"), 1);
  // Text outside ASCII is accepted. U+00A0 is the first code point after the control range U+0080
  // to U+009F, so this tests the upper edge of what is refused.
  ASSERT_TRUE(change_user_level(db.database(), account(1), UserLevel::User, UserLevel::Admin,
                                "管理者 \xc2\xa0x"));
  EXPECT_EQ(text(db, "SELECT last_set_by FROM user_link_sync"), "管理者 \xc2\xa0x");
}

TEST(AccountMutations, RecordLastAddressKeepsTheOtherFamilyAndTheLatestTime) {
  // The stored IPv4 number has the first octet in its lowest byte: octets 10, 0, 0, 1 give 10 + 1
  // * 2^24 = 16777226.
  struct Case {
    const char* address;
    std::uint64_t last_seen;
    std::int64_t ipv4;
    const char* ipv6;
    std::int64_t stored_last_seen;
  };
  // Stored before each case: 1.2.3.4 (67305985), IPv6 'fe80::9', last seen 1000.
  const Case cases[] = {
      {"10.0.0.1", 2000, 16777226, "fe80::9", 2000},
      {"::ffff:10.0.0.1", 2000, 16777226, "fe80::9", 2000},
      {"2001:DB8:0:0::1", 2000, 67305985, "2001:db8::1", 2000},
      {"::10.0.0.1", 1500, 67305985, "::a00:1", 1500},
      {"10.0.0.1", 999, 16777226, "fe80::9", 1000},
      {"10.0.0.1", 0, 16777226, "fe80::9", 1000},
      {"255.255.255.255", std::numeric_limits<std::int64_t>::max(), 4294967295, "fe80::9",
       std::numeric_limits<std::int64_t>::max()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    AccountDatabase db;
    db.add_account(1, "alice");
    // Gives the row an address of each family, so that every case can show the other family left
    // alone.
    db.exec("UPDATE user_link_sync SET last_ipv6 = 'fe80::9'");
    const auto address = parse_ip_address(c.address);
    ASSERT_TRUE(address.has_value());
    ASSERT_TRUE(record_last_address(db.database(), account(1), *address, c.last_seen));
    EXPECT_EQ(number(db, "SELECT last_ipv4 FROM user_link_sync"), c.ipv4);
    EXPECT_EQ(text(db, "SELECT last_ipv6 FROM user_link_sync"), c.ipv6);
    EXPECT_EQ(number(db, "SELECT last_seen FROM user_link_sync"), c.stored_last_seen);
  }
}

TEST(AccountMutations, RecordLastAddressFailures) {
  AccountDatabase db;
  db.add_account(1, "alice");
  db.add_account(2, "gone", /*present=*/false);
  db.add_account(3, "nosync", true, /*link_sync=*/false);
  const IpAddress address = *parse_ip_address("10.0.0.1");
  const Database& database = db.database();
  // The account itself is fine here; the time alone is refused, as it does not fit the column.
  expect_error(record_last_address(database, account(1), address, kTooLarge),
               AccountErrorKind::InvalidSchema);
  expect_error(record_last_address(database, account(2), address, 5),
               AccountErrorKind::AccountNotFound);
  // The account is present but lacks its link sync row. That is reported as InvalidSchema, unlike
  // the absent account above.
  expect_error(record_last_address(database, account(3), address, 5),
               AccountErrorKind::InvalidSchema);
  // Accounts 1 and 2 keep their original address and time; account 3 has no row to count.
  EXPECT_EQ(number(db, "SELECT COUNT(*) FROM user_link_sync WHERE last_ipv4 = 67305985 AND "
                       "last_seen = 1000"),
            2);
}

TEST(AccountMutations, TransferCountsNeedOnlyALinkSyncRow) {
  AccountDatabase db;
  db.add_account(1, "gone", /*present=*/false);
  db.add_account(2, "nosync", true, /*link_sync=*/false);
  const Database& database = db.database();
  const auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // The account is not present, yet the write succeeds. The largest signed value must be stored
  // unchanged.
  ASSERT_TRUE(set_transfer_counts(database, account(1), max, 0));
  EXPECT_EQ(number(db, "SELECT downloads FROM user_link_sync"),
            std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(number(db, "SELECT uploads FROM user_link_sync"), 0);
  // Each counter is checked on its own, so one oversized value is enough to refuse the pair.
  expect_error(set_transfer_counts(database, account(1), kTooLarge, 0),
               AccountErrorKind::InvalidStoredAccount);
  expect_error(set_transfer_counts(database, account(1), 0, kTooLarge),
               AccountErrorKind::InvalidStoredAccount);
  // A missing row has the same error kind as an oversized count, and not the InvalidSchema that
  // record_last_address gives.
  expect_error(set_transfer_counts(database, account(2), 1, 1),
               AccountErrorKind::InvalidStoredAccount);
  EXPECT_EQ(number(db, "SELECT uploads FROM user_link_sync"), 0);
}

// Seeds a present and a non-present account, with helpers that insert rows directly. Going through
// set_recovery_address instead would drop the pending reissue a test may just have added.
class RecoveryTest : public ::testing::Test {
protected:
  RecoveryTest() {
    db_.add_account(1, "alice");
    db_.add_account(2, "gone", /*present=*/false);
  }

  // The hash and times differ from those the tests write later, so an untouched row can be told
  // from a replaced one.
  void add_reissue(unsigned char n) {
    db_.exec("INSERT INTO password_reissue_pending (user_id, temporary_hash, issued_at, "
             "expires_at, issued_by) VALUES (" +
             blob_literal(test_id(n)) + ", 'old-hash', 1, 901, 'mail')");
  }
  void add_address(unsigned char n, const std::string& address) {
    db_.exec("INSERT INTO account_recovery_emails (user_id, address, updated_at, updated_by) "
             "VALUES (" +
             blob_literal(test_id(n)) + ", '" + address + "', 1, 'x')");
  }
  std::int64_t count(const std::string& table, unsigned char n) {
    return number(db_, "SELECT COUNT(*) FROM " + table + of(n));
  }

  AccountDatabase db_;
};

TEST_F(RecoveryTest, SettingAnAddressDropsAPendingReissue) {
  add_reissue(1);
  ASSERT_TRUE(set_recovery_address(db_.database(), account(1), "a@example.org", "self"));
  EXPECT_EQ(text(db_, "SELECT address || ' ' || updated_by FROM account_recovery_emails" + of(1)),
            "a@example.org self");
  EXPECT_EQ(count("password_reissue_pending", 1), 0);

  // The second call replaces both address and actor on the existing row; the joined text lets one
  // comparison cover the two.
  ASSERT_TRUE(set_recovery_address(db_.database(), account(1), "b@example.org", "admin"));
  EXPECT_EQ(text(db_, "SELECT address || ' ' || updated_by FROM account_recovery_emails" + of(1)),
            "b@example.org admin");
}

TEST_F(RecoveryTest, AnAddressTheTableRefusesWritesNothing) {
  add_address(1, "a@example.org");
  add_reissue(1);
  // These values are turned down by the table itself, hence Storage and not an input error.
  for (const std::string& address :
       {std::string("ab"), std::string("a\r\nb@example.org"), std::string(255, 'x')}) {
    expect_error(set_recovery_address(db_.database(), account(1), address, "self"),
                 AccountErrorKind::Storage);
  }
  EXPECT_EQ(text(db_, "SELECT address FROM account_recovery_emails" + of(1)), "a@example.org");
  // The pending reissue is still there, so dropping it and writing the address succeed or fail as
  // a unit.
  EXPECT_EQ(count("password_reissue_pending", 1), 1);
  expect_error(set_recovery_address(db_.database(), account(2), "a@example.org", "self"),
               AccountErrorKind::AccountNotFound);
  EXPECT_EQ(count("account_recovery_emails", 2), 0);
}

TEST_F(RecoveryTest, ClearingNeedsNoRegistration) {
  for (const unsigned char n : {1, 2}) {
    add_address(n, "a@example.org");
    add_reissue(n);
    ASSERT_TRUE(clear_recovery_address(db_.database(), account(n)));
    EXPECT_EQ(count("account_recovery_emails", n), 0);
    EXPECT_EQ(count("password_reissue_pending", n), 0);
  }
  // Having nothing to clear counts as success, even for an id that was never added.
  EXPECT_TRUE(clear_recovery_address(db_.database(), account(9)));
}

TEST_F(RecoveryTest, AnUpdateWritesOnlyWhatDiffers) {
  struct Step {
    const char* what;
    std::optional<std::string> address;
    bool changed;
    std::int64_t reissues_left;
  };
  add_address(1, "a@example.org");
  // The steps run on one database, each starting from the address the last one left. The
  // comparison is exact, so a change of letter case is a change and drops the reissue. Clearing is
  // a change the first time only; the second time the reissue stays.
  const Step steps[] = {
      {"the stored address", "a@example.org", false, 1},
      {"another letter case", "A@example.org", true, 0},
      {"none, with one stored", std::nullopt, true, 0},
      {"none, with none stored", std::nullopt, false, 1},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    // A new reissue in each round ties reissues_left to the current step: 1 means nothing was
    // written.
    db_.exec("DELETE FROM password_reissue_pending");
    add_reissue(1);
    EXPECT_EQ(update_recovery_address(db_.database(), account(1), step.address, "link"),
              step.changed);
    EXPECT_EQ(count("password_reissue_pending", 1), step.reissues_left);
    EXPECT_EQ(text(db_, "SELECT address FROM account_recovery_emails" + of(1)),
              step.address.value_or("<none>"));
  }
}

TEST_F(RecoveryTest, ReissueOnlyForTheExpectedAddress) {
  struct Case {
    const char* name;
    std::optional<std::string> stored_address;
    std::string expected_address;
    ReissueOutcome outcome;
  };
  // The stored address must match byte for byte. A mismatch, or no address at all, is a normal
  // outcome and not an error.
  const Case cases[] = {
      {"same address", "a@example.org", "a@example.org", ReissueOutcome::Stored},
      {"letter case differs", "a@example.org", "A@example.org", ReissueOutcome::AddressMismatch},
      {"another address", "a@example.org", "b@example.org", ReissueOutcome::AddressMismatch},
      {"no address", std::nullopt, "a@example.org", ReissueOutcome::AddressMismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db_.exec("DELETE FROM account_recovery_emails");
    db_.exec("DELETE FROM password_reissue_pending");
    if (c.stored_address) {
      add_address(1, *c.stored_address);
    }
    add_reissue(1);
    EXPECT_EQ(store_password_reissue(db_.database(), account(1), c.expected_address, "new-hash",
                                     5000, 5900, "mail"),
              c.outcome);
    // Joining all four columns shows that a reissue is replaced as a whole or kept as a whole.
    EXPECT_EQ(text(db_, "SELECT temporary_hash || ' ' || issued_at || ' ' || expires_at || ' ' || "
                        "issued_by FROM password_reissue_pending" +
                            of(1)),
              c.outcome == ReissueOutcome::Stored ? "new-hash 5000 5900 mail"
                                                  : "old-hash 1 901 mail");
  }
  // The table requires the expiry after the issue time.
  add_address(1, "a@example.org");
  // The last case left no address, so one was added above to get past the address comparison.
  // Issue and expiry are both 10 here, and equal times are already refused.
  expect_error(
      store_password_reissue(db_.database(), account(1), "a@example.org", "h", 10, 10, "mail"),
      AccountErrorKind::Storage);
}

// Counters only ever rise, by nick: the account of another letter case is found; a
// nick without a registered account, or one no longer present, changes nothing.
TEST(AccountMutations, RecordedTransferCountsKeepTheLargerValue) {
  AccountDatabase db;
  db.add_account(1, "alice"); // 3 downloads, 4 uploads
  db.add_account(2, "gone", /*present=*/false);
  // Alice starts at 3 and 4. The pair 2 and 9 leaves 3 downloads, as 2 is smaller, and raises
  // uploads to 9. Each counter is compared separately.
  const TransferCountItem items[] = {
      {"ALICE", 2, 9}, {"gone", 50, 50}, {"nobody", 7, 7}};
  ASSERT_TRUE(record_transfer_counts(db.database(), items));
  EXPECT_EQ(number(db, "SELECT downloads FROM user_link_sync" + of(1)), 3);
  EXPECT_EQ(number(db, "SELECT uploads FROM user_link_sync" + of(1)), 9);
  EXPECT_EQ(number(db, "SELECT downloads FROM user_link_sync" + of(2)), 3);
  // A figure no row can hold is stored as the largest one, and the rest of its list
  // is stored with it.
  db.add_account(3, "carol");
  // Here 2^63 is lowered to 2^63 - 1, whereas set_transfer_counts refuses it. Carol comes second
  // in the list to show that the oversized entry does not stop what follows.
  const TransferCountItem huge[] = {{"alice", kTooLarge, 0}, {"carol", 10, 11}};
  ASSERT_TRUE(record_transfer_counts(db.database(), huge));
  EXPECT_EQ(number(db, "SELECT downloads FROM user_link_sync" + of(1)),
            std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(number(db, "SELECT uploads FROM user_link_sync" + of(3)), 11);
}

} // namespace
} // namespace kestrum::testing
