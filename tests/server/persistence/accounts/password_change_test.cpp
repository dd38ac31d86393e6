#include "persistence/accounts/password_change.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "server/persistence/small_argon2_hash.hpp"

#include "persistence/passwords/password_hash.hpp"
#include "persistence/sealing/app_secret.hpp"
#include "server/persistence/account_fixture.hpp"

namespace kestrum {
namespace {

// Account 1 "alice" holds the raw password "old", account 2 "bob" the legacy form of
// "old", account 3 "carl" the legacy form of the empty password.
class PasswordChangeTest : public ::testing::Test {
protected:
  PasswordChangeTest() {
    db.add_account(1, "alice");
    db.add_account(2, "bob");
    db.add_account(3, "carl");
    set_credential(1, testing::small_hash("old"), "raw");
    set_credential(2, testing::small_hash(encode_legacy_password("old")), "rozuzudo_encoded");
    set_credential(3, testing::small_hash(encode_legacy_password("")), "rozuzudo_encoded");
  }

  void set_credential(unsigned char n, const std::string& hash, const std::string& encoding) {
    const std::string id = testing::blob_literal(testing::test_id(n));
    db.exec(fmt::format("UPDATE users SET password_hash = '{}' WHERE id = {}", hash, id));
    db.exec(fmt::format("UPDATE user_link_sync SET credential_encoding = '{}' WHERE user_id = {}",
                        encoding, id));
  }

  std::string column(unsigned char n, const std::string& expression, const std::string& table,
                     const std::string& id_column) {
    return testing::text(db, fmt::format("SELECT CAST({} AS TEXT) FROM {} WHERE {} = {}",
                                         expression, table, id_column,
                                         testing::blob_literal(testing::test_id(n))));
  }
  // "hash|kind|updated_at" and "encoding|last_set_by|last_seen" of an account.
  std::string user_row(unsigned char n) {
    return column(n, "password_hash || '|' || password_kind || '|' || updated_at", "users", "id");
  }
  std::string link_row(unsigned char n) {
    return column(n, "credential_encoding || '|' || last_set_by || '|' || last_seen",
                  "user_link_sync", "user_id");
  }
  bool hash_matches(unsigned char n, std::string_view password) {
    return verify_password_hash(column(n, "password_hash", "users", "id"), password).value_or(false);
  }

  std::expected<bool, AccountStoreError> change(unsigned char n, std::string_view password,
                                                bool claim = false) {
    return change_account_password(db.database(), testing::account(n), password, claim);
  }

  testing::AccountDatabase db;
};

TEST_F(PasswordChangeTest, SamePasswordWritesNothingAndANewOneIsStoredRaw) {
  const std::string alice_before = user_row(1) + link_row(1);
  EXPECT_EQ(change(1, "old").value_or(false), true);
  EXPECT_EQ(user_row(1) + link_row(1), alice_before);
  const std::string bob_before = user_row(2) + link_row(2);
  EXPECT_EQ(change(2, "old").value_or(false), true); // compared in legacy form
  EXPECT_EQ(user_row(2) + link_row(2), bob_before);

  // A legacy account becomes raw; last_seen moves on even when it lies in the future.
  db.exec("UPDATE user_link_sync SET last_seen = 99999999999");
  ASSERT_EQ(change(2, "fresh").value_or(true), false);
  EXPECT_TRUE(hash_matches(2, "fresh"));
  EXPECT_EQ(link_row(2), "raw|password-reset|100000000000");
  EXPECT_TRUE(user_row(2).find("|normal|") != std::string::npos);
}

TEST_F(PasswordChangeTest, Cp932PasswordIsStoredInItsUtf8Form) {
  const std::string cp932 = "\x82\xa0\x82\xa2\x82\xa4"; // "あいう"
  const std::string utf8 = "あいう";
  ASSERT_EQ(change(1, cp932).value_or(true), false);
  EXPECT_TRUE(hash_matches(1, utf8));
  EXPECT_FALSE(hash_matches(1, cp932));
  auto cipher = get_or_create_application_secret(db.database());
  ASSERT_TRUE(cipher.has_value());
  auto statement = db.prepare("SELECT password_ciphertext FROM user_link_sync WHERE user_id = " +
                              testing::blob_literal(testing::test_id(1)));
  ASSERT_TRUE(statement.step().value_or(false));
  const auto opened = open_sealed_secret(*cipher, statement.read_blob(0).value());
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->view(), utf8);
}

TEST_F(PasswordChangeTest, OnlyAnEmptyLegacyPasswordCanBeClaimed) {
  const std::string before = user_row(1) + user_row(2);
  EXPECT_EQ(change(1, "mine", true).value_or(false), true); // raw: nothing to claim
  EXPECT_EQ(change(2, "mine", true).value_or(false), true); // holds a real password
  EXPECT_EQ(user_row(1) + user_row(2), before);
  ASSERT_EQ(change(3, "mine", true).value_or(true), false);
  EXPECT_TRUE(hash_matches(3, "mine"));
  EXPECT_EQ(link_row(3).substr(0, 19), "raw|password-reset|");
  EXPECT_EQ(change(3, "again", true).value_or(false), true); // claimed already
}

TEST_F(PasswordChangeTest, UnusablePasswordsAndAccountsAreRefused) {
  const auto refused = [&](unsigned char n, std::string_view password) {
    const auto result = change(n, password);
    return result ? std::string("ok") : std::string(error_debug(result.error()));
  };
  EXPECT_EQ(refused(1, std::string(1025, 'a')), "InvalidPassword");
  EXPECT_EQ(refused(1, "esc\x1b"), "InvalidPassword");
  EXPECT_EQ(refused(1, "del\x7f"), "InvalidPassword");
  EXPECT_EQ(refused(1, "tab\t"), "InvalidPassword");
  EXPECT_EQ(refused(1, std::string(1024, 'a')), "ok");
  EXPECT_EQ(refused(9, "whatever"), "AccountNotFound");
  db.exec("UPDATE users SET password_kind = 'generated' WHERE id = " +
          testing::blob_literal(testing::test_id(2)));
  EXPECT_EQ(refused(2, "whatever"), "InvalidStoredAccount");
}

} // namespace
} // namespace kestrum
