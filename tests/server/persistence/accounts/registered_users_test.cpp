#include "persistence/accounts/registered_users.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "server/persistence/account_fixture.hpp"

namespace kestrum::testing {
namespace {

using AccountErrorKind = AccountStoreError::Kind;

// Carol (1), alice (2) and bob (3), registered, and gone (4), whose registration has
// lapsed: the accounts every listing below starts from.
void add_carol_alice_bob_and_gone(AccountDatabase& db) {
  db.add_account(1, "Carol");
  db.add_account(2, "alice");
  db.add_account(3, "bob");
  db.add_account(4, "gone", /*present=*/false);
}

TEST(RegisteredUsers, LoadRegisteredUserReadsTheRecordByKey) {
  AccountDatabase db;
  db.add_account(1, "Alice");
  db.exec("UPDATE user_state SET generic_wallop_preference = 'hidden'");
  db.exec("UPDATE users SET level = 5");

  const auto loaded = load_registered_user(db.database(), "alice");
  ASSERT_TRUE(loaded.has_value()) << error_debug(loaded.error());
  ASSERT_TRUE(loaded->has_value());
  const RegisteredUserRecord expected{
      account(1), "Alice", UserLevel::Console, WallopPreference::Hidden, 3, 4, 5};
  EXPECT_EQ(**loaded, expected);

  // The key is compared, not the display name.
  const auto by_name = load_registered_user(db.database(), "Alice");
  ASSERT_TRUE(by_name.has_value());
  EXPECT_FALSE(by_name->has_value());
}

// Each stored defect, alone or together with a later one: the first check in the
// documented order decides.
TEST(RegisteredUsers, LoadRegisteredUserChecksTheStoredRowInOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> sql; // applied to the account "alice"
    AccountErrorKind error;
    bool link_sync = true;
    std::string id_sql = blob_literal(test_id(1));
  };
  const std::string user = " WHERE username_key = 'alice'";
  const std::string link = " WHERE user_id = (SELECT id FROM users" + user + ")";
  const std::vector<Case> cases = {
      {"key version 2",
       {"UPDATE users SET username_key_version = 2" + user},
       AccountErrorKind::InvalidSchema},
      {"key version before wallop",
       {"UPDATE users SET username_key_version = 0" + user, "DELETE FROM user_state"},
       AccountErrorKind::InvalidSchema},
      {"no user_state row", {"DELETE FROM user_state"}, AccountErrorKind::InvalidWallopPreference},
      {"wallop word in another case",
       {"UPDATE user_state SET generic_wallop_preference = 'Hidden'"},
       AccountErrorKind::InvalidWallopPreference},
      {"wallop before id",
       {"UPDATE user_state SET generic_wallop_preference = 'shown'"},
       AccountErrorKind::InvalidWallopPreference,
       true,
       blob_literal("short")},
      {"15-byte id",
       {},
       AccountErrorKind::InvalidStoredAccount,
       true,
       blob_literal(test_id(1).substr(1))},
      {"level 6", {"UPDATE users SET level = 6" + user}, AccountErrorKind::InvalidStoredAccount},
      {"level -1", {"UPDATE users SET level = -1" + user}, AccountErrorKind::InvalidStoredAccount},
      {"level before counters",
       {"UPDATE users SET level = 9" + user, "UPDATE user_link_sync SET state_bits = -1" + link},
       AccountErrorKind::InvalidStoredAccount},
      {"no link-sync row", {}, AccountErrorKind::InvalidStoredAccount, false},
      {"negative state bits",
       {"UPDATE user_link_sync SET state_bits = -1" + link},
       AccountErrorKind::InvalidSchema},
      {"negative downloads",
       {"UPDATE user_link_sync SET downloads = -1" + link},
       AccountErrorKind::InvalidSchema},
      {"negative uploads",
       {"UPDATE user_link_sync SET uploads = -1" + link},
       AccountErrorKind::InvalidSchema},
      {"name stored as a blob",
       {"UPDATE users SET username = CAST('alice' AS BLOB)" + user},
       AccountErrorKind::Storage},
      {"level stored as text",
       {"UPDATE users SET level = 'one'" + user},
       AccountErrorKind::Storage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AccountDatabase db;
    db.add_account(c.id_sql, "alice", true, c.link_sync);
    for (const std::string& sql : c.sql) {
      db.exec(sql);
    }
    const auto loaded = load_registered_user(db.database(), "alice");
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().kind, c.error) << error_debug(loaded.error());
  }
}

// An account whose presence row says 0 reads as missing everywhere except in the
// reads that look at every user row.
TEST(RegisteredUsers, DeregisteredAccountsReadAsMissing) {
  AccountDatabase db;
  db.add_account(1, "alice", /*present=*/false);
  db.exec("INSERT INTO friend_accounts (account_id) VALUES (" + blob_literal(test_id(1)) + ")");
  db.exec(
      "INSERT INTO account_recovery_emails (user_id, address, updated_at, updated_by) VALUES (" +
      blob_literal(test_id(1)) + ", 'a@example.org', 1, 'x')");
  const Database& database = db.database();

  EXPECT_EQ(load_registered_user(database, "alice").value(), std::optional<RegisteredUserRecord>());
  EXPECT_EQ(is_account_enabled(database, account(1)), false);
  EXPECT_EQ(load_user_level(database, account(1)).value(), std::optional<UserLevel>());
  EXPECT_EQ(list_friend_account_names(database), std::vector<std::string>());

  EXPECT_EQ(load_last_addresses(database, "alice").value(),
            (StoredLastAddresses{"1.2.3.4", std::nullopt}));
  EXPECT_EQ(load_recovery_address(database, account(1)).value(),
            std::optional<std::string>("a@example.org"));
  EXPECT_EQ(load_recovery_address(database, account(2)).value(), std::optional<std::string>());
}

TEST(RegisteredUsers, EnabledOnlyWhenExactlyOne) {
  struct Case {
    const char* stored;
    bool enabled;
  };
  for (const Case& c : {Case{"1", true}, Case{"0", false}, Case{"2", false}, Case{"-1", false}}) {
    SCOPED_TRACE(c.stored);
    AccountDatabase db;
    db.add_account(1, "alice");
    db.exec(std::string("UPDATE users SET enabled = ") + c.stored);
    EXPECT_EQ(is_account_enabled(db.database(), account(1)), c.enabled);
    EXPECT_EQ(is_account_enabled(db.database(), account(9)), false);
  }
}

TEST(RegisteredUsers, UserLevelInsideZeroToFive) {
  struct Case {
    std::int64_t stored;
    std::optional<UserLevel> level; // none: InvalidStoredAccount
  };
  const Case cases[] = {{0, UserLevel::Leech}, {2, UserLevel::Moderator}, {5, UserLevel::Console},
                        {6, std::nullopt},     {-1, std::nullopt},        {256, std::nullopt}};
  AccountDatabase db;
  db.add_account(1, "alice");
  EXPECT_EQ(load_user_level(db.database(), account(9)).value(), std::optional<UserLevel>());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    db.exec("UPDATE users SET level = " + std::to_string(c.stored));
    const auto level = load_user_level(db.database(), account(1));
    if (c.level) {
      ASSERT_TRUE(level.has_value());
      EXPECT_EQ(*level, c.level);
    } else {
      ASSERT_FALSE(level.has_value());
      EXPECT_EQ(level.error().kind, AccountErrorKind::InvalidStoredAccount);
    }
  }
}

TEST(RegisteredUsers, LastAddressesOfARowWithoutALinkSyncRowOrUserOrWithAnUnreadableOne) {
  AccountDatabase db;
  db.add_account(1, "alice", true, /*link_sync=*/false);
  db.add_account(2, "bob");
  EXPECT_EQ(load_last_addresses(db.database(), "alice").value(), StoredLastAddresses{});
  EXPECT_EQ(load_last_addresses(db.database(), "nobody").value(), StoredLastAddresses{});
  db.exec("UPDATE user_link_sync SET last_ipv4 = '1.2.3.4', last_ipv6 = '2001:db8::1'");
  const auto unreadable = load_last_addresses(db.database(), "bob");
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().kind, AccountErrorKind::Storage);
}

TEST(RegisteredUsers, Lists) {
  AccountDatabase db;
  add_carol_alice_bob_and_gone(db);
  db.add_account(5, "fe80::1");
  db.add_account(6, "a:b");
  db.add_account(7, "2001:DB8::/32");
  db.add_account(8, "::1", /*present=*/false);
  for (const unsigned char n : {1, 2, 4}) {
    db.exec("INSERT INTO friend_accounts (account_id) VALUES (" + blob_literal(test_id(n)) + ")");
  }
  db.exec("INSERT INTO client_software_stats (normalized_key, display_name, login_count) VALUES "
          "('z', 'Zeta', 2), ('b', 'Beta', 7), ('a', 'Alpha', 2)");
  const Database& database = db.database();

  EXPECT_EQ(list_friend_account_names(database), (std::vector<std::string>{"alice", "Carol"}));
  EXPECT_EQ(list_client_software_stats(database),
            (std::vector<ClientSoftwareStat>{{"Zeta", 2}, {"Alpha", 2}, {"Beta", 7}}));
  EXPECT_EQ(list_ipv6_shaped_user_names(database),
            (std::vector<std::string>{"fe80::1", "a:b", "2001:DB8::/32"}));

  db.exec("UPDATE client_software_stats SET login_count = -1 WHERE normalized_key = 'b'");
  const auto negative = list_client_software_stats(database);
  ASSERT_FALSE(negative.has_value());
  EXPECT_EQ(negative.error().kind, AccountErrorKind::Storage);
}

} // namespace
} // namespace kestrum::testing

namespace kestrum::testing {
namespace {

// The account reads of the who-was query, the usage statistics and the account listings
// see registered accounts only.
TEST(RegisteredUsers, SummariesCountsAndLevelListing) {
  AccountDatabase db;
  add_carol_alice_bob_and_gone(db);
  db.add_account(5, "nosync", /*present=*/true, /*link_sync=*/false);
  db.exec("UPDATE users SET level = 0 WHERE username = 'Carol'");
  db.exec("UPDATE users SET level = 3 WHERE username = 'bob'");
  db.exec("UPDATE users SET level = 5 WHERE username = 'gone'");
  const Database& database = db.database();

  EXPECT_EQ(
      load_account_summary(database, "carol").value(),
      (std::optional<AccountSummary>(AccountSummary{"Carol", UserLevel::Leech, 67305985, 1000})));
  EXPECT_EQ(load_account_summary(database, "Carol").value(), std::optional<AccountSummary>());
  EXPECT_EQ(load_account_summary(database, "gone").value(), std::optional<AccountSummary>());
  EXPECT_EQ(load_account_summary(database, "nosync").value(), std::optional<AccountSummary>());

  const std::pair<UserLevel, std::uint64_t> below[] = {
      {UserLevel::Leech, 0}, {UserLevel::User, 1},    {UserLevel::Moderator, 3},
      {UserLevel::Admin, 3}, {UserLevel::Console, 4},
  };
  for (const auto& [level, count] : below) {
    EXPECT_EQ(count_registered_below_level(database, level).value(), count)
        << static_cast<int>(level);
  }

  EXPECT_EQ(list_present_accounts(database).value(),
            (std::vector<PresentAccount>{{"alice", UserLevel::User},
                                         {"bob", UserLevel::Admin},
                                         {"Carol", UserLevel::Leech},
                                         {"nosync", UserLevel::User}}));
}

TEST(RegisteredUsers, SummariesAndListingsRefuseImpossibleStoredValues) {
  struct Case {
    const char* what;
    std::string sql;
    AccountErrorKind summary_error;
    std::optional<AccountErrorKind> listing_error;
  };
  const Case cases[] = {
      {"level 6", "UPDATE users SET level = 6", AccountErrorKind::InvalidStoredAccount,
       AccountErrorKind::InvalidStoredAccount},
      {"negative last address", "UPDATE user_link_sync SET last_ipv4 = -1",
       AccountErrorKind::InvalidSchema, std::nullopt},
      {"negative last seen", "UPDATE user_link_sync SET last_seen = -5",
       AccountErrorKind::InvalidSchema, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AccountDatabase db;
    db.add_account(1, "alice");
    db.exec(c.sql);
    const auto summary = load_account_summary(db.database(), "alice");
    ASSERT_FALSE(summary.has_value());
    EXPECT_EQ(summary.error().kind, c.summary_error);
    const auto listing = list_present_accounts(db.database());
    EXPECT_EQ(listing.has_value(), !c.listing_error.has_value());
    if (!listing) {
      EXPECT_EQ(listing.error().kind, *c.listing_error);
    }
  }
}

} // namespace
} // namespace kestrum::testing
