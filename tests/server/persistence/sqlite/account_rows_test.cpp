/*
 * Checks the functions that turn SQL rows of the account tables into typed records, and the
 * conversions between stored and received values. Most tests fill a new database through the
 * fixture, alter single columns with raw SQL, run a listing query with its matching row reader and
 * compare the result. The readers are strict: a value of the wrong storage class fails the whole
 * read, while NULL is accepted in optional columns. Single lookups keep "no such row" apart from
 * "the read failed". The last tests cover the limits of address and counter conversion without a
 * database.
 */
#include "persistence/sqlite/account_rows.hpp"

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/persistence/account_fixture.hpp"

namespace kestrum::testing {
namespace {

using AccountErrorKind = AccountStoreError::Kind;

// Runs `sql` (binding ?1 to `limit` when it takes a parameter) and reads every row.
template <class Reader>
auto read_all(AccountDatabase& db, std::string_view sql, Reader reader) {
  Statement statement = db.prepare(sql);
  // Found by searching the SQL text, so a query without the parameter is not bound. The limit of
  // 100 is far above the number of rows a test here stores.
  if (sql.find("?1") != std::string_view::npos) {
    EXPECT_TRUE(statement.bind_int64(1, 100).has_value());
  }
  return collect_rows(statement, reader);
}

// None means that the read succeeded, so comparing the result with an error kind fails when a bad
// value was accepted.
template <class Reader>
std::optional<AccountErrorKind> read_failure(AccountDatabase& db, std::string_view sql,
                                             Reader reader) {
  auto rows = read_all(db, sql, reader);
  if (rows) {
    return std::nullopt;
  }
  return rows.error().kind;
}

TEST(AccountRows, ReadsEveryColumnOfAStoredAccount) {
  AccountDatabase db;
  db.add_account(1, "Alice");
  // Fills columns that the listings would otherwise give as absent or default. Expected values not
  // set in this test, such as downloads 3 or the creator, come from the fixture's account.
  db.exec("UPDATE user_link_sync SET password_ciphertext = X'0102', credential_encoding = "
          "'rozuzudo_encoded', last_ipv6 = '2001:db8::1' WHERE user_id = " +
          blob_literal(test_id(1)));
  db.add_points(1, 42, "2024-01-02T03:04:05.678Z");
  db.exec("INSERT INTO user_online_rates (user_id, online_rate, rate_online, rate_updated_at) "
          "VALUES (" +
          blob_literal(test_id(1)) + ", 0.25, 1, 77)");
  db.exec("INSERT INTO friend_accounts (account_id) VALUES (" + blob_literal(test_id(1)) + ")");

  const auto sync = read_all(db, kLinkSyncAccountListing, read_link_sync_account_row);
  ASSERT_TRUE(sync.has_value()) << error_debug(sync.error());
  const std::vector<LinkSyncAccountRow> expected_sync{{
      .id = test_id(1),
      .username = "Alice",
      .password_ciphertext = std::string("\x01\x02"),
      .password_kind = "normal",
      .credential_encoding = "rozuzudo_encoded",
      .level = 1,
      .counters =
          {.downloads = 3, .uploads = 4, .last_ipv4 = 67305985, .last_seen = 1000, .state_bits = 5},
      .created = 100,
      .created_by = "creator",
      .last_set_by = "setter",
      .changed_at = 1000000,
  }};
  EXPECT_EQ(*sync, expected_sync);

  const auto listed = read_all(db, kTestRegisteredUserListing, read_registered_user_list_row);
  ASSERT_TRUE(listed.has_value()) << error_debug(listed.error());
  ASSERT_EQ(listed->size(), 1u);
  const RegisteredUserListRow& row = listed->front();
  // The key is the lowercase form of the name, and the hex id writes the 16 id bytes as 32
  // uppercase digits.
  EXPECT_EQ(row.username_key, "alice");
  EXPECT_EQ(row.hex_id, "5A000000000000000000000000000001");
  EXPECT_EQ(row.id, test_id(1));
  EXPECT_EQ(row.point_balance, 42);
  EXPECT_TRUE(row.friend_account);
  EXPECT_EQ(row.last_ipv6, "2001:db8::1");
  EXPECT_EQ(row.last_ipv4, 67305985);
  EXPECT_EQ(row.credential_encoding, "rozuzudo_encoded");
  // 0.25 is a power of two and exact in binary, so comparing for equality is sound.
  EXPECT_EQ(row.online_rate, 0.25);

  const auto rates = read_all(db, kOnlineRateRows, read_online_rate_row);
  ASSERT_TRUE(rates.has_value());
  EXPECT_EQ(*rates, (std::vector<OnlineRateRow>{{test_id(1), "2001:db8::1", 0.25, 1, 77}}));
  const auto balances = read_all(db, kPointBalanceRows, read_point_balance_row);
  ASSERT_TRUE(balances.has_value());
  EXPECT_EQ(*balances,
            (std::vector<PointBalanceRow>{{test_id(1), 42, "2024-01-02T03:04:05.678Z"}}));
  EXPECT_EQ(read_all(db, kUserLevelRows, read_user_level_row).value(),
            (std::vector<UserLevelRow>{{"Alice", 1}}));
  EXPECT_EQ(read_all(db, kFriendAccountNames, read_username_row).value(),
            std::vector<std::string>{"Alice"});
}

TEST(AccountRows, ListsFollowPresenceAndJoins) {
  AccountDatabase db;
  // An empty table gives empty lists and an empty set, never "not found".
  Statement absent = db.prepare(kAbsentAccountIds);
  EXPECT_EQ(collect_absent_account_ids(absent).value(), std::set<std::string>{});
  EXPECT_TRUE(read_all(db, kLinkSyncAccountListing, read_link_sync_account_row)->empty());

  // The five accounts cover the combinations: carol and fe80::1 are present with a link-sync row,
  // bob is present without one, and gone and dave are not present.
  db.add_account(1, "carol");
  db.add_account(2, "bob", /*present=*/true, /*link_sync=*/false);
  db.add_account(3, "gone", /*present=*/false);
  db.add_account(4, "fe80::1");
  db.add_account(5, "dave", /*present=*/false);

  // The inner join skips bob, who has no link-sync row; the listing keeps him with the
  // link-sync columns absent.
  const auto sync = read_all(db, kLinkSyncAccountListing, read_link_sync_account_row);
  ASSERT_TRUE(sync.has_value());
  // Five accounts less the two that are not present and less bob leave two.
  ASSERT_EQ(sync->size(), 2u);
  EXPECT_EQ((*sync)[0].username, "carol");
  EXPECT_EQ((*sync)[1].username, "fe80::1");

  const auto listed = read_all(db, kTestRegisteredUserListing, read_registered_user_list_row);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 3u);
  // bob comes first although carol was added earlier, so the listing does not follow the order of
  // insertion.
  const RegisteredUserListRow& bob = (*listed)[0];
  EXPECT_EQ(bob.username, "bob");
  // Absent columns must come back as none and not as zero, or a missing balance would look like an
  // empty one.
  EXPECT_EQ(bob.point_balance, std::nullopt);
  // The friend flag is a plain boolean, so a missing friend row reads as false.
  EXPECT_FALSE(bob.friend_account);
  EXPECT_EQ(bob.last_ipv6, std::nullopt);
  EXPECT_EQ(bob.last_seen, std::nullopt);
  EXPECT_EQ(bob.last_ipv4, std::nullopt);
  EXPECT_EQ(bob.state_bits, std::nullopt);
  EXPECT_EQ(bob.downloads, std::nullopt);
  EXPECT_EQ(bob.uploads, std::nullopt);
  EXPECT_EQ(bob.credential_encoding, std::nullopt);
  EXPECT_EQ(bob.password_ciphertext, std::nullopt);
  EXPECT_EQ(bob.online_rate, std::nullopt);

  Statement absent_again = db.prepare(kAbsentAccountIds);
  EXPECT_EQ(collect_absent_account_ids(absent_again).value(),
            (std::set<std::string>{test_id(3), test_id(5)}));
  EXPECT_EQ(read_all(db, kColonUsernames, read_username_row).value(),
            std::vector<std::string>{"fe80::1"});
}

// Every read kind refuses the storage classes it does not accept, and nothing is coerced.
TEST(AccountRows, WrongStorageClassFailsTheWholeReadWithStorage) {
  using ReadError = std::function<std::optional<AccountErrorKind>(AccountDatabase&)>;
  // These wrappers give the four listings one common type, so that each case below can name the
  // reads its bad value must break.
  const ReadError link_sync = [](AccountDatabase& db) {
    return read_failure(db, kLinkSyncAccountListing, read_link_sync_account_row);
  };
  const ReadError listing = [](AccountDatabase& db) {
    return read_failure(db, kTestRegisteredUserListing, read_registered_user_list_row);
  };
  const ReadError rates = [](AccountDatabase& db) {
    return read_failure(db, kOnlineRateRows, read_online_rate_row);
  };
  const ReadError balances = [](AccountDatabase& db) {
    return read_failure(db, kPointBalanceRows, read_point_balance_row);
  };
  // Account 9 always carries the bad value, and `where` limits the updates to it.
  const std::string bad = blob_literal(test_id(9));
  const std::string link_row = "UPDATE user_link_sync SET ";
  const std::string where = " WHERE user_id = " + bad;
  struct Case {
    const char* name;
    std::function<void(AccountDatabase&)> store;
    // Only the listings that reach the damaged column. A bad level, for example, does not concern
    // the rate or balance queries.
    std::vector<ReadError> reads;
  };
  // In the first case the id argument brings its own SQL quotes, so it is stored as TEXT where the
  // other accounts have a BLOB.
  const std::vector<Case> cases{
      {"id stored as TEXT",
       [](AccountDatabase& db) { db.add_account("'text id'", "zed"); },
       {link_sync, listing, rates}},
      {"user name stored as BLOB",
       [](AccountDatabase& db) {
         db.add_account(9, "zed");
         db.exec("UPDATE users SET username = X'7A6564' WHERE username_key = 'zed'");
       },
       {link_sync, listing}},
      {"user name not UTF-8",
       [](AccountDatabase& db) {
         db.add_account(9, "zed");
         // The cast changes the storage class but not the bytes. The value is therefore real TEXT,
         // and only the check for UTF-8 can refuse it: the byte FF never occurs in UTF-8.
         db.exec("UPDATE users SET username = CAST(X'7AFF' AS TEXT) WHERE username_key = 'zed'");
       },
       {link_sync, listing}},
      {"level stored as REAL",
       [](AccountDatabase& db) {
         db.add_account(9, "zed");
         db.exec("UPDATE users SET level = 1.5 WHERE username_key = 'zed'");
       },
       {link_sync, listing}},
      {"downloads stored as TEXT",
       [&](AccountDatabase& db) {
         db.add_account(9, "zed");
         // SQLite stores a text that does not look like a number as TEXT even in a numeric column,
         // so the bad class survives the update.
         db.exec(link_row + "downloads = 'many'" + where);
       },
       {link_sync, listing}},
      {"ciphertext stored as TEXT",
       [&](AccountDatabase& db) {
         db.add_account(9, "zed");
         db.exec(link_row + "password_ciphertext = 'sealed'" + where);
       },
       {link_sync, listing}},
      {"last IPv6 stored as BLOB",
       [&](AccountDatabase& db) {
         db.add_account(9, "zed");
         db.exec(link_row + "last_ipv6 = X'3A3A'" + where);
       },
       {listing, rates}},
      {"online rate stored as TEXT",
       [&](AccountDatabase& db) {
         db.add_account(9, "zed");
         db.exec("INSERT INTO user_online_rates VALUES (" + bad + ", 'high', 1, 5)");
       },
       {listing, rates}},
      {"balance stored as REAL",
       [&](AccountDatabase& db) {
         db.add_account(9, "zed");
         db.exec("INSERT INTO point_accounts VALUES (" + bad +
                 ", 1.5, '2024-01-01T00:00:00.000Z')");
       },
       {listing, balances}},
  };
  for (const Case& c : cases) {
    // A new database for each case keeps one bad value from causing the failure expected of
    // another.
    AccountDatabase db;
    db.add_account(1, "alice"); // a good row before the bad one is not returned either
    c.store(db);
    for (std::size_t i = 0; i < c.reads.size(); ++i) {
      EXPECT_EQ(c.reads[i](db), AccountErrorKind::Storage) << c.name << ", read " << i;
    }
  }
}

TEST(AccountRows, OptionalRealTakesAnIntegerAndNull) {
  AccountDatabase db;
  // Literal rows replace the table, which gives exact control over the storage class of each
  // column. The INTEGER 1 in the rate column must read as 1.0, and the NULLs in the second row as
  // none.
  const auto rows =
      read_all(db, "SELECT X'01', NULL, 1, 0, 3 UNION ALL SELECT X'02', '::1', NULL, NULL, NULL",
               read_online_rate_row);
  ASSERT_TRUE(rows.has_value()) << error_debug(rows.error());
  EXPECT_EQ(*rows, (std::vector<OnlineRateRow>{
                       {"\x01", std::nullopt, 1.0, 0, 3},
                       {"\x02", "::1", std::nullopt, std::nullopt, std::nullopt}}));
  // The friend column is a boolean: any non-zero INTEGER is true, other classes fail.
  EXPECT_EQ(read_failure(db,
                         "SELECT 'k', '01', X'01', 'n', 1, NULL, 'yes', NULL, NULL, NULL, NULL, "
                         "NULL, NULL, NULL, NULL, NULL",
                         read_registered_user_list_row),
            AccountErrorKind::Storage);
  // The same row with -7 in the seventh column instead of 'yes', so only the class of that value
  // makes the difference.
  const auto friendly = read_all(db,
                                 "SELECT 'k', '01', X'01', 'n', 1, NULL, -7, NULL, NULL, NULL, "
                                 "NULL, NULL, NULL, NULL, NULL, NULL",
                                 read_registered_user_list_row);
  ASSERT_TRUE(friendly.has_value());
  EXPECT_TRUE(friendly->front().friend_account);
}

TEST(AccountRows, LookupsReportNotFoundAsNone) {
  AccountDatabase db;
  db.add_account(1, "alice");
  db.add_account(2, "gone", /*present=*/false);
  db.add_account(3, "nolink", /*present=*/true, /*link_sync=*/false);
  // Level 3 and the kind 'generated' differ from what the fixture stores, so the presence lookup
  // below must really have read this row.
  db.exec("UPDATE users SET deleted_at = 500, password_kind = 'generated', level = 3 WHERE "
          "username_key = 'gone'");
  db.exec("INSERT INTO account_recovery_emails (user_id, address, updated_at, updated_by) VALUES "
          "(" +
          blob_literal(test_id(1)) + ", 'a@example.org', 1, 'x')");
  Connection& c = db.connection();
  // Takes the write lock at once and stays open for all the lookups that follow.
  auto transaction = Transaction::immediate(c); // lookups run inside the caller's transaction
  ASSERT_TRUE(transaction.has_value());

  EXPECT_EQ(find_account_id_by_key(c, "alice").value(), test_id(1));
  EXPECT_EQ(find_account_id_by_key(c, "gone").value(), test_id(2)); // presence ignored
  // value() removes the error layer, so the none that remains means the query ran and found no
  // such account.
  EXPECT_EQ(find_account_id_by_key(c, "nobody").value(), std::nullopt);

  EXPECT_EQ(load_recovery_address(c, test_id(1)).value(), "a@example.org");
  EXPECT_EQ(load_recovery_address(c, test_id(2)).value(), std::nullopt);


  // The presence lookup also returns accounts that are not present, here with 0 in the second
  // field, so a caller can tell a removed account from an unknown name.
  EXPECT_EQ(load_account_presence(c, "gone").value(),
            (AccountPresenceRow{test_id(2), 0, 3, "generated"}));
  EXPECT_EQ(load_account_presence(c, "nolink").value(),
            (AccountPresenceRow{test_id(3), 1, 1, "normal"}));
  EXPECT_EQ(load_account_presence(c, "nobody").value(), std::nullopt);

  // The last field is none because the fixture stores no password ciphertext.
  EXPECT_EQ(load_stored_credential(c, test_id(1)).value(),
            (StoredCredentialRow{"stored-hash", "normal", "raw", std::nullopt}));
  EXPECT_EQ(load_stored_credential(c, test_id(2)).value(), std::nullopt); // not present
  EXPECT_EQ(load_stored_credential(c, test_id(3)).value(), std::nullopt); // no link-sync row

  // A lookup that meets a bad value fails rather than reporting "not found".
  db.exec("UPDATE users SET password_hash = X'00' WHERE username_key = 'alice'");
  const auto broken = load_stored_credential(c, test_id(1));
  // An empty answer here would let a damaged row pass for a missing account.
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().kind, AccountErrorKind::Storage);
}

TEST(AccountRows, ConvertStoredLastAddresses) {
  struct Case {
    std::optional<std::int64_t> ipv4;
    std::optional<std::string> ipv6;
    // None when the conversion succeeds; `expected` counts only then.
    std::optional<AccountErrorKind> error;
    StoredLastAddresses expected;
  };
  const std::vector<Case> cases{
      {std::nullopt, std::nullopt, std::nullopt, {}},
      {0, std::nullopt, std::nullopt, {}},
      {67305985, std::nullopt, std::nullopt, {"1.2.3.4", std::nullopt}},
      {4294967295, std::nullopt, std::nullopt, {"255.255.255.255", std::nullopt}},
      {1, "2001:db8::1", std::nullopt, {"1.0.0.0", "2001:db8::1"}},
      {0, "2001:DB8::1", std::nullopt, {std::nullopt, "2001:DB8::1"}}, // kept as stored
      {0, "  ", std::nullopt, {}},
      {0, "10.0.0.1", std::nullopt, {}},
      {0, "not an address", std::nullopt, {}},
      {-1, std::nullopt, AccountErrorKind::InvalidSchema, {}},
      {4294967296, std::nullopt, AccountErrorKind::InvalidStoredAccount, {}},
  };
  for (const Case& c : cases) {
    const auto converted = convert_stored_last_addresses(c.ipv4, c.ipv6);
    if (c.error) {
      ASSERT_FALSE(converted.has_value()) << c.ipv4.value_or(0);
      EXPECT_EQ(converted.error().kind, *c.error);
    } else {
      ASSERT_TRUE(converted.has_value()) << c.ipv4.value_or(0);
      EXPECT_EQ(*converted, c.expected) << c.ipv4.value_or(0) << " " << c.ipv6.value_or("-");
    }
  }
}

// The counters of a request or received record, as the account paths hand them over.
struct ReceivedCounters {
  // Unsigned, unlike the stored columns. stored_link_sync_counters accepts this local type, so it
  // relies on the member names, which must stay as they are. The zero defaults let a test set a
  // single counter.
  std::uint64_t downloads = 0;
  std::uint64_t uploads = 0;
  std::uint64_t last_ipv4 = 0;
  std::uint64_t last_seen = 0;
  std::uint64_t state_bits = 0;
};

// The largest value of the signed column, 2^63 - 1, kept unsigned so that adding one is well
// defined.
constexpr std::uint64_t kLargestCounter = std::numeric_limits<std::int64_t>::max();

TEST(AccountRows, StoredLinkSyncCountersKeepEveryCounterUpToTheColumnsLimit) {
  // The values follow the order of the members. 3232235777 exceeds a signed 32-bit integer, so the
  // address would be damaged if it passed through a narrower type.
  const auto stored = stored_link_sync_counters(ReceivedCounters{
      kLargestCounter, kLargestCounter - 1, 3232235777, 1700000000, kLargestCounter});
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->downloads, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(stored->uploads, std::numeric_limits<std::int64_t>::max() - 1);
  EXPECT_EQ(stored->last_ipv4, 3232235777);
  EXPECT_EQ(stored->last_seen, 1700000000);
  EXPECT_EQ(stored->state_bits, std::numeric_limits<std::int64_t>::max());
}

TEST(AccountRows, StoredLinkSyncCountersRefuseAnyCounterAboveTheColumnsLimit) {
  using Field = std::uint64_t ReceivedCounters::*;
  // Pointers to members let one loop test each counter in turn. A counter added to the struct
  // needs an entry here to be covered.
  const Field fields[] = {&ReceivedCounters::downloads, &ReceivedCounters::uploads,
                          &ReceivedCounters::last_ipv4, &ReceivedCounters::last_seen,
                          &ReceivedCounters::state_bits};
  for (const Field field : fields) {
    // The first value is 2^63, just past the limit. The second, 2^64 - 1, would turn into -1 if it
    // were merely cast to the signed type.
    for (const std::uint64_t value :
         {kLargestCounter + 1, std::numeric_limits<std::uint64_t>::max()}) {
      // The other counters stay at zero, so only the chosen one can cause the refusal.
      ReceivedCounters in;
      in.*field = value;
      EXPECT_FALSE(stored_link_sync_counters(in).has_value()) << value;
    }
  }
}

} // namespace
} // namespace kestrum::testing
