#include "persistence/accounts/password_reissue.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include <argon2.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "server/persistence/small_argon2_hash.hpp"

#include "persistence/accounts/password_verification.hpp"
#include "persistence/passwords/password_hash.hpp"
#include "persistence/sealing/app_secret.hpp"
#include "server/persistence/account_fixture.hpp"

namespace kestrum::testing {
namespace {

using AccountErrorKind = AccountStoreError::Kind;

constexpr std::int64_t kExpiresAt = 5000;

// An Argon2id PHC text with small parameters, so the cases stay fast.
using kestrum::testing::small_hash;

// Account 1 ("alice", password hash "stored-hash") with a pending temporary password
// "temp-pass" that expires at kExpiresAt.
class PasswordReissueTest : public ::testing::Test {
protected:
  PasswordReissueTest() {
    db_.add_account(1, "alice");
    pend(1, small_hash("temp-pass"));
  }

  void pend(unsigned char n, const std::string& temporary_hash) {
    db_.exec(fmt::format("INSERT INTO password_reissue_pending (user_id, temporary_hash, "
                         "issued_at, expires_at, issued_by) VALUES ({}, '{}', 4100, {}, 'admin')",
                         blob_literal(test_id(n)), temporary_hash, kExpiresAt));
  }

  std::expected<ReissueRedemption, AccountStoreError>
  redeem(std::string_view presented, std::int64_t now, unsigned char n = 1) {
    return redeem_password_reissue(db_.database(), account(n), presented, now);
  }

  std::int64_t pending_rows() {
    return query_int64(db_.connection(), "SELECT COUNT(*) FROM password_reissue_pending").value();
  }

  // The account's stored credential columns, as one text.
  std::string credential() {
    return query_optional_text(
               db_.connection(),
               "SELECT password_hash || ' ' || password_kind || ' ' || "
               "quote(credential_encoding) || ' ' || last_set_by || ' ' || last_seen || ' ' || "
               "quote(password_ciphertext) FROM users JOIN user_link_sync ON user_id = id")
        .value()
        .value_or("");
  }

  std::uint64_t clock() const { return db_.database().auth_revision_clock()->value(); }

  AccountDatabase db_;
};

TEST_F(PasswordReissueTest, OutcomesThatLeaveThePasswordAlone) {
  struct Case {
    const char* name;
    std::string presented;
    std::int64_t now;
    ReissueRedemption expected;
    std::int64_t pending_after;
  };
  const Case cases[] = {
      // At expires-at the temporary password is gone, even when it is presented.
      {"expired at expires-at", "temp-pass", kExpiresAt, ReissueRedemption::Expired, 0},
      {"expired later, other password", "secret", kExpiresAt + 100, ReissueRedemption::Expired, 0},
      {"wrong password while pending", "temp-pas", kExpiresAt - 1, ReissueRedemption::Mismatch, 1},
      {"letter case counts", "TEMP-PASS", kExpiresAt - 1, ReissueRedemption::Mismatch, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db_.exec("DELETE FROM password_reissue_pending");
    pend(1, small_hash("temp-pass"));
    const std::string before = credential();
    const std::uint64_t clock_before = clock();
    EXPECT_EQ(redeem(c.presented, c.now), c.expected);
    EXPECT_EQ(pending_rows(), c.pending_after);
    EXPECT_EQ(credential(), before);
    EXPECT_EQ(clock(), clock_before + 2);
  }
}

TEST_F(PasswordReissueTest, NoPendingRowIsNotPending) {
  db_.add_account(2, "bob");
  EXPECT_EQ(redeem("temp-pass", 0, 2), ReissueRedemption::NotPending);
  EXPECT_EQ(pending_rows(), 1); // alice's stays
}

TEST_F(PasswordReissueTest, RedeemedPasswordBecomesTheNormalOne) {
  db_.exec("UPDATE users SET password_kind = 'generated'");
  db_.exec("UPDATE user_link_sync SET credential_encoding = 'rozuzudo_encoded', last_seen = "
           "4000000000");

  // The installation has no secret yet: the redemption creates it.
  ASSERT_EQ(query_int64(db_.connection(), "SELECT COUNT(*) FROM application_secrets"), 0);
  EXPECT_EQ(redeem("temp-pass", kExpiresAt - 1), ReissueRedemption::Redeemed);

  EXPECT_EQ(pending_rows(), 0);
  Statement row = db_.prepare(
      "SELECT password_hash, password_kind, credential_encoding, last_set_by, last_seen, "
      "password_ciphertext FROM users JOIN user_link_sync ON user_id = id");
  ASSERT_TRUE(row.step().value());
  const std::string hash = row.read_text(0).value();
  EXPECT_TRUE(password_hash_has_current_params(hash));
  EXPECT_EQ(verify_password_hash(hash, "temp-pass"), true);
  EXPECT_EQ(row.read_text(1).value(), "normal");
  EXPECT_EQ(row.read_text(2).value(), "raw");
  EXPECT_EQ(row.read_text(3).value(), "password-reissue");
  EXPECT_EQ(row.read_int64(4).value(), 4000000001); // strictly later, even in the future
  const auto cipher = get_or_create_application_secret(db_.database());
  ASSERT_TRUE(cipher.has_value());
  const auto opened = open_sealed_secret(*cipher, row.read_blob(5).value());
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->view(), "temp-pass");
}

// Only a redemption needs the installation secret: with an unusable one, every other
// outcome stands and a redemption fails without writing.
TEST_F(PasswordReissueTest, OnlyARedemptionNeedsTheSecret) {
  db_.exec("INSERT INTO application_secrets (name, secret, created_at) VALUES "
           "('application-secret-v1', X'0102', 1)");
  EXPECT_EQ(redeem("wrong", kExpiresAt - 1), ReissueRedemption::Mismatch);
  const std::string before = credential();
  const auto redeemed = redeem("temp-pass", kExpiresAt - 1);
  ASSERT_FALSE(redeemed.has_value());
  EXPECT_EQ(redeemed.error().kind, AccountErrorKind::InvalidStoredSecret);
  EXPECT_EQ(pending_rows(), 1);
  EXPECT_EQ(credential(), before);
  EXPECT_EQ(redeem("temp-pass", kExpiresAt), ReissueRedemption::Expired);
}

TEST(PasswordReissue, FailuresRollBackAndKeepTheReissuePending) {
  struct Case {
    const char* name;
    const char* setup;
    AccountErrorKind expected;
  };
  const Case cases[] = {
      {"no link-sync row", "DELETE FROM user_link_sync", AccountErrorKind::InvalidSchema},
      {"temporary hash is not a PHC string",
       "UPDATE password_reissue_pending SET temporary_hash = 'not-a-hash'",
       AccountErrorKind::InvalidStoredAccount},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AccountDatabase db;
    db.add_account(1, "alice");
    db.exec(fmt::format("INSERT INTO password_reissue_pending (user_id, temporary_hash, "
                        "issued_at, expires_at, issued_by) VALUES ({}, '{}', 4100, {}, 'admin')",
                        blob_literal(test_id(1)), small_hash("temp-pass"), kExpiresAt));
    db.exec(c.setup);
    const auto redeemed =
        redeem_password_reissue(db.database(), account(1), "temp-pass", kExpiresAt - 1);
    ASSERT_FALSE(redeemed.has_value());
    EXPECT_EQ(redeemed.error().kind, c.expected);
    EXPECT_EQ(query_int64(db.connection(), "SELECT COUNT(*) FROM password_reissue_pending"), 1);
    EXPECT_EQ(query_optional_text(db.connection(), "SELECT password_hash FROM users").value(),
              "stored-hash");
  }
}

} // namespace
} // namespace kestrum::testing

namespace kestrum::testing {
namespace {

TEST_F(PasswordReissueTest, ExpiryDeletesTheRowsDueByNow) {
  db_.add_account(2, "bob");
  db_.exec(fmt::format("INSERT INTO password_reissue_pending (user_id, temporary_hash, issued_at, "
                       "expires_at, issued_by) VALUES ({}, 'h', 4100, 6000, 'admin')",
                       blob_literal(test_id(2))));
  EXPECT_EQ(expire_password_reissues(db_.database(), kExpiresAt - 1).value_or(-1), 0);
  EXPECT_EQ(expire_password_reissues(db_.database(), kExpiresAt).value_or(-1), 1);
  EXPECT_EQ(pending_rows(), 1);
  EXPECT_EQ(expire_password_reissues(db_.database(), 9'999'999).value_or(-1), 1);
  EXPECT_EQ(pending_rows(), 0);
}

TEST_F(PasswordReissueTest, ResetsStoreThePasswordAtOnceAndCancelTheReissue) {
  ASSERT_TRUE(set_account_password(db_.database(), account(1), "brand new", "root").has_value());
  EXPECT_EQ(pending_rows(), 0);
  EXPECT_EQ(verify_registered_password(db_.database(), account(1), "brand new")->kind,
            PasswordCheck::Kind::Accepted);
  EXPECT_NE(credential().find(" normal 'raw' root "), std::string::npos) << credential();

  ASSERT_TRUE(reset_account_password_to_empty(db_.database(), account(1), "root").has_value());
  EXPECT_EQ(verify_registered_password(db_.database(), account(1), "anything")->kind,
            PasswordCheck::Kind::EmptyLegacyPassword);
  EXPECT_NE(credential().find(" normal 'rozuzudo_encoded' root "), std::string::npos);

  EXPECT_EQ(set_account_password(db_.database(), account(7), "brand new", "root").error().kind,
            AccountErrorKind::AccountNotFound);
}

TEST_F(PasswordReissueTest, UnusablePasswordsAndSettersAreRefusedBeforeTheClock) {
  for (const std::string& password :
       {std::string(), std::string("a\tb"), std::string("a\u0085b"), std::string(1025, 'a')}) {
    const auto refused = set_account_password(db_.database(), account(1), password, "root");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, AccountErrorKind::InvalidPassword);
  }
  const std::uint64_t before = clock();
  const auto refused =
      store_account_password(db_.database(), account(1), small_hash("x"), "sealed", false, "");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, AccountErrorKind::InvalidAccountInput);
  EXPECT_EQ(clock(), before);
  EXPECT_EQ(pending_rows(), 1);
}

} // namespace
} // namespace kestrum::testing
