/*
 * Runs the account import against scratch databases and reads the result back with SQL. One test
 * imports three accounts, opens the sealed passwords of the two that came without one, then
 * repeats the import into the filled store. The other pairs a good account with a bad one and
 * expects neither to be stored. Both build their input with one helper and override single fields.
 */
#include "persistence/import/account_import.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "persistence/passwords/password_hash.hpp"
#include "persistence/sealing/app_secret.hpp"
#include "server/persistence/account_fixture.hpp"

namespace kestrum {
namespace {

using AccountErrorKind = AccountStoreError::Kind;

ImportedAccount imported(std::string name, std::optional<std::string> password) {
  ImportedAccount account;
  account.username = std::move(name);
  account.password = std::move(password);
  account.downloads = 3;
  account.last_ipv4 = 67305985;
  return account;
}

TEST(AccountImport, WritesEveryAccountAndOneAuditRow) {
  testing::AccountDatabase db;
  std::vector<ImportedAccount> accounts = {imported("Alice", "legacy-a"),
                                           imported("bob", std::nullopt),
                                           imported("carl", std::nullopt)};
  accounts[0].point_balance = 42;
  accounts[0].level = 3;
  ASSERT_EQ(import_vantrel_accounts(db.database(), accounts, R"({"accounts":3})"), 3U);

  EXPECT_EQ(testing::text(db, "SELECT username || '|' || username_key || '|' || level || '|' || "
                              "created_by FROM users WHERE username_key = 'alice'"),
            "Alice|alice|3|vantrel-import");
  EXPECT_EQ(testing::number(db, "SELECT COUNT(*) FROM user_link_sync WHERE credential_encoding "
                                "= 'rozuzudo_encoded' AND last_set_by = 'vantrel-import'"),
            3);
  EXPECT_EQ(testing::number(db, "SELECT balance FROM point_accounts JOIN users ON users.id = "
                                "point_accounts.user_id WHERE username_key = 'alice'"),
            42);
  EXPECT_EQ(testing::text(db, "SELECT actor || '|' || action || '|' || target || '|' || "
                              "outcome || '|' || details_json FROM audit_events"),
            R"(vantrel-import|admin.import.vantrel|vantrel|applied|{"accounts":3})");
  // The hash covers the imported password as given, with no encoding applied to it first.
  EXPECT_TRUE(verify_password_hash(
                  testing::text(db, "SELECT password_hash FROM users WHERE username_key = 'alice'"),
                  "legacy-a")
                  .value());

  // The accounts without a password hold two different unusable ones.
  const auto cipher = get_or_create_application_secret(db.database()).value();
  // Strings rather than views are kept: each is copied out while the temporary holding the opened
  // secret still exists.
  std::vector<std::string> unusable;
  for (const char* key : {"bob", "carl"}) {
    Statement read = db.prepare("SELECT password_ciphertext FROM user_link_sync JOIN users ON "
                                "users.id = user_id WHERE username_key = ?1");
    ASSERT_TRUE(read.bind_all(std::string(key)));
    ASSERT_TRUE(read.step_row());
    const std::string sealed = read.read_blob(0).value();
    unusable.emplace_back(open_sealed_secret(cipher, sealed).value().view());
  }
  for (const std::string& password : unusable) {
    // The prefix has 9 characters, so 32 more follow it: 9 + 32 = 41.
    EXPECT_EQ(password.size(), 41U);
    EXPECT_TRUE(password.starts_with("unusable-")) << password;
  }
  EXPECT_NE(unusable[0], unusable[1]);

  // A second import finds the store holding accounts.
  const auto again = import_vantrel_accounts(db.database(), accounts, "{}");
  ASSERT_FALSE(again);
  // The error carries the number of accounts found, here the 3 of the first import.
  EXPECT_EQ(again.error(), AccountStoreError::import_target_not_empty(3));
}

// The bad account comes after a good one, so a user count of 0 shows that alice was not left
// behind either.
TEST(AccountImport, OneUnusableAccountWritesNothing) {
  struct Case {
    const char* what;
    ImportedAccount bad;
    AccountErrorKind kind;
  };
  ImportedAccount too_many = imported("dave", "pw");
  // 2^63 is one above the largest signed 64-bit integer, the widest integer SQLite stores.
  too_many.uploads = std::uint64_t{1} << 63;
  // An empty password differs from a missing one: nullopt is accepted in the test above, while ""
  // is refused.
  const Case cases[] = {
      {"a name with a space", imported("da ve", "pw"), AccountErrorKind::InvalidAccountInput},
      {"an empty password", imported("dave", ""), AccountErrorKind::InvalidPassword},
      {"a tab in the password", imported("dave", "p\tw"), AccountErrorKind::InvalidPassword},
      {"a counter above 2^63 - 1", too_many, AccountErrorKind::InvalidAccountInput},
  };
  for (const Case& c : cases) {
    // A new database for each case, since a store that already holds accounts would be refused for
    // that reason instead.
    testing::AccountDatabase db;
    const std::vector<ImportedAccount> accounts = {imported("alice", "pw"), c.bad};
    const auto result = import_vantrel_accounts(db.database(), accounts, "{}");
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error().kind, c.kind) << c.what;
    EXPECT_EQ(testing::number(db, "SELECT COUNT(*) FROM users"), 0) << c.what;
    EXPECT_EQ(testing::number(db, "SELECT COUNT(*) FROM audit_events"), 0) << c.what;
  }
}

} // namespace
} // namespace kestrum
