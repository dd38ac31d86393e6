#include "persistence/accounts/account_row_operations.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/persistence/account_fixture.hpp"

namespace kestrum::testing {
namespace {

using AccountErrorKind = AccountStoreError::Kind;

TEST(AccountRowOperations, UpdateLinkSyncCredentialMovesLastSeenForward) {
  AccountDatabase db;
  db.add_account(1, "alice");
  const std::string row = " FROM user_link_sync WHERE user_id = " + blob_literal(test_id(1));

  ASSERT_TRUE(update_link_sync_credential(db.connection(), test_id(1), "sealed-1", true, "admin"));
  const std::int64_t first = number(db, "SELECT last_seen" + row);
  EXPECT_EQ(text(db, "SELECT credential_encoding" + row), "rozuzudo_encoded");
  EXPECT_EQ(text(db, "SELECT last_set_by" + row), "admin");
  EXPECT_EQ(number(db, "SELECT password_ciphertext = CAST('sealed-1' AS BLOB)" + row), 1);

  ASSERT_TRUE(update_link_sync_credential(db.connection(), test_id(1), "sealed-2", false, "sync"));
  EXPECT_EQ(number(db, "SELECT last_seen" + row), first + 1);
  EXPECT_EQ(text(db, "SELECT credential_encoding" + row), "raw");

  // No link-sync row: InvalidSchema, and nothing changed.
  db.add_account(2, "bob", /*present=*/true, /*link_sync=*/false);
  const auto missing =
      update_link_sync_credential(db.connection(), test_id(2), "sealed", false, "admin");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, AccountErrorKind::InvalidSchema);
  EXPECT_EQ(number(db, "SELECT COUNT(*) FROM user_link_sync"), 1);
}

TEST(AccountRowOperations, RestoreRegistrationPresence) {
  AccountDatabase db;
  db.add_account(1, "alice", /*present=*/false);
  db.exec("UPDATE users SET deleted_at = 99, deleted_by = 'op'");
  ASSERT_TRUE(restore_registration_presence(db.connection(), test_id(1)));
  EXPECT_EQ(number(db, "SELECT present FROM registration_presence"), 1);
  EXPECT_EQ(number(db, "SELECT deleted_at FROM users"), 0);
  EXPECT_EQ(text(db, "SELECT deleted_by FROM users"), "");
  // Row counts are not checked.
  EXPECT_TRUE(restore_registration_presence(db.connection(), test_id(7)));
}

TEST(AccountRowOperations, ResetAccountForReuseLeavesAFreshAccount) {
  AccountDatabase db;
  db.add_account(1, "alice");
  db.add_account(2, "bob");
  const std::string alice = blob_literal(test_id(1));
  const std::string bob = blob_literal(test_id(2));
  for (const std::string& id : {alice, bob}) {
    db.exec("UPDATE users SET password_kind = 'generated', enabled = 0, created_by = 'old' "
            "WHERE id = " +
            id);
    db.exec("UPDATE user_state SET generic_wallop_preference = 'hidden' WHERE user_id = " + id);
    db.exec("UPDATE user_link_sync SET last_ipv6 = '::1' WHERE user_id = " + id);
    db.exec("INSERT INTO friend_accounts (account_id) VALUES (" + id + ")");
    db.exec("INSERT INTO point_accounts (user_id, balance, updated_at) VALUES (" + id +
            ", 500, 'x')");
    db.exec("INSERT INTO password_reissue_pending (user_id, temporary_hash, issued_at, "
            "expires_at, issued_by) VALUES (" +
            id + ", 'h', 1, 2, 'op')");
    db.exec("INSERT INTO account_recovery_emails (user_id, address, updated_at, updated_by) "
            "VALUES (" +
            id + ", 'a@example.org', 1, 'op')");
    db.exec("INSERT INTO user_online_rates (user_id, online_rate, rate_online, rate_updated_at) "
            "VALUES (" +
            id + ", 0.5, 1, 1)");
  }

  ASSERT_TRUE(reset_account_for_reuse(db.connection(), test_id(1), "import", true));
  const std::string of_alice = " WHERE user_id = " + alice;
  EXPECT_EQ(
      text(db, "SELECT password_kind || enabled || created_by FROM users WHERE id = " + alice),
      "normal1import");
  EXPECT_EQ(text(db, "SELECT generic_wallop_preference FROM user_state" + of_alice), "visible");
  EXPECT_EQ(text(db, "SELECT downloads || uploads || last_ipv4 || state_bits || created_by || "
                     "last_set_by || (last_ipv6 IS NULL) FROM user_link_sync" +
                         of_alice),
            "0000importimport1");
  for (const char* table :
       {"friend_accounts WHERE account_id", "password_reissue_pending WHERE user_id",
        "account_recovery_emails WHERE user_id", "user_online_rates WHERE user_id"}) {
    EXPECT_EQ(number(db, std::string("SELECT COUNT(*) FROM ") + table + " = " + alice), 0) << table;
    EXPECT_EQ(number(db, std::string("SELECT COUNT(*) FROM ") + table + " = " + bob), 1) << table;
  }
  // A fresh point account with the initial grant (10 by default), dated the epoch.
  EXPECT_EQ(text(db, "SELECT balance || ' ' || updated_at FROM point_accounts" + of_alice),
            "10 1970-01-01T00:00:00.000Z");
  EXPECT_EQ(number(db, "SELECT balance FROM point_accounts WHERE user_id = " + bob), 500);
}

TEST(AccountRowOperations, ResetAccountForReuseFailures) {
  struct Case {
    const char* name;
    std::string damage;
    AccountErrorKind error;
  };
  const std::string alice = blob_literal(test_id(1));
  const std::vector<Case> cases{
      {"no users row", "", AccountErrorKind::InvalidStoredAccount}, // reset of an unknown id
      {"no user_state row", "DELETE FROM user_state WHERE user_id = " + alice,
       AccountErrorKind::InvalidStoredAccount},
      {"no link-sync row", "DELETE FROM user_link_sync WHERE user_id = " + alice,
       AccountErrorKind::InvalidStoredAccount},
      {"no point settings", "DELETE FROM app_settings WHERE section = 'points'",
       AccountErrorKind::PointInitialization},
  };
  for (const Case& c : cases) {
    AccountDatabase db;
    db.add_account(1, "alice");
    db.exec("INSERT INTO friend_accounts (account_id) VALUES (" + alice + ")");
    if (!c.damage.empty()) {
      db.exec(c.damage);
    }
    {
      auto transaction = Transaction::immediate(db.connection());
      ASSERT_TRUE(transaction.has_value());
      const auto reset = reset_account_for_reuse(
          db.connection(), c.damage.empty() ? test_id(5) : test_id(1), "creator", false);
      ASSERT_FALSE(reset.has_value()) << c.name;
      EXPECT_EQ(reset.error().kind, c.error) << c.name;
    } // the caller's transaction rolls back
    EXPECT_EQ(number(db, "SELECT COUNT(*) FROM friend_accounts"), 1) << c.name;
    EXPECT_EQ(text(db, "SELECT created_by FROM users"), "test") << c.name;
  }
}

TEST(AccountRowOperations, ValidatePasswordKind) {
  struct Case {
    const char* kind;
    bool refuse_generated;
    bool valid;
  };
  const std::vector<Case> cases{
      {"normal", false, true},    {"normal", true, true},    {"generated", false, true},
      {"generated", true, false}, {"Normal", false, false},  {"GENERATED", false, false},
      {"", false, false},         {"normal ", false, false},
  };
  for (const Case& c : cases) {
    const auto checked = validate_password_kind(c.kind, c.refuse_generated);
    EXPECT_EQ(checked.has_value(), c.valid) << c.kind << " " << c.refuse_generated;
    if (!checked) {
      EXPECT_EQ(checked.error().kind, AccountErrorKind::InvalidStoredAccount);
    }
  }
}

TEST(AccountRowOperations, FormatUnixSecondsUtc) {
  const std::vector<std::pair<std::uint64_t, std::optional<std::string>>> cases{
      {0, std::nullopt},
      {1, "1970-01-01T00:00:01Z"},
      {86399, "1970-01-01T23:59:59Z"},
      {951782400, "2000-02-29T00:00:00Z"},
      {951868799, "2000-02-29T23:59:59Z"},
      {1709251199, "2024-02-29T23:59:59Z"},
      {4107542400, "2100-03-01T00:00:00Z"}, // 2100 is not a leap year
      {253402300799, "9999-12-31T23:59:59Z"},
      {253402300800, std::nullopt},
      {UINT64_MAX, std::nullopt},
  };
  for (const auto& [seconds, expected] : cases) {
    EXPECT_EQ(format_unix_seconds_utc(seconds), expected) << seconds;
  }
}

TEST(AccountRowOperations, LastAddressesText) {
  struct Case {
    std::optional<std::string> ipv4;
    std::optional<std::string> ipv6;
    std::optional<std::string> shown;
  };
  const std::vector<Case> cases{
      {std::nullopt, std::nullopt, std::nullopt},
      {"1.2.3.4", std::nullopt, "1.2.3.4"},
      {std::nullopt, "2001:db8::1", "2001:db8::1"},
      {"1.2.3.4", "2001:db8::1", "1.2.3.4 / 2001:db8::1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(last_addresses_text(c.ipv4, c.ipv6), c.shown) << c.ipv4.value_or("-");
  }
}

} // namespace
} // namespace kestrum::testing
