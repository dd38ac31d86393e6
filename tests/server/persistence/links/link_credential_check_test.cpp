// The link credential check of a registered account.

#include "persistence/links/link_credential_check.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "persistence/passwords/password_hash.hpp"
#include "persistence/sealing/app_secret.hpp"
#include "server/persistence/account_fixture.hpp"

namespace kestrum {
namespace {

using testing::AccountDatabase;
using testing::blob_literal;

// The four accounts cover the states the check tells apart: a raw credential, one already in link
// form, none, and a deregistered account. GoogleTest builds a new fixture for each test, so a
// credential replaced in one does not reach another.
class LinkCredentialCheckTest : public ::testing::Test {
protected:
  AccountDatabase db;

  // The accounts come first because storing a credential is an UPDATE, which changes nothing and
  // reports no error when the row is missing.
  LinkCredentialCheckTest() {
    db.add_account(1, "Alice");                   // raw, password "secret"
    db.add_account(2, "bob");                     // rozuzudo_encoded
    db.add_account(3, "carol");                   // no stored credential
    db.add_account(4, "dave", /*present=*/false); // deregistered
    store_credential(1, "secret", "raw");
    store_credential(2, "ghijklmnopabcdefghij", "rozuzudo_encoded");
    store_credential(4, "secret", "raw");
  }

  // Uses the secret kept in this database, the one the check has to open the credential with.
  std::string seal(const std::string& plaintext) {
    auto cipher = get_or_create_application_secret(db.database());
    EXPECT_TRUE(cipher.has_value());
    return seal_secret(*cipher, plaintext).value();
  }

  void store_credential(unsigned char n, const std::string& plaintext,
                        const std::string& encoding) {
    store_ciphertext(n, seal(plaintext), encoding);
  }

  // Writes the bytes as given, so a test can plant a ciphertext that will not open.
  void store_ciphertext(unsigned char n, const std::string& ciphertext,
                        const std::string& encoding) {
    db.exec("UPDATE user_link_sync SET password_ciphertext = " + blob_literal(ciphertext) +
            ", credential_encoding = '" + encoding +
            "' WHERE user_id = " + blob_literal(testing::test_id(n)));
  }
};

TEST_F(LinkCredentialCheckTest, OnlyTheLinkFormOfTheStoredPasswordMatches) {
  struct CredentialCase {
    std::string name;
    std::string presented;
    // Null expects a successful answer without an account, not an error.
    std::optional<unsigned char> account;
  };
  // dave has the right credential both stored and presented, so his deregistration alone causes
  // the mismatch. carol shows that having no credential is not the same as having an empty
  // password.
  const std::vector<CredentialCase> cases = {
      {"Alice", encode_legacy_password("secret"), 1},
      {"ALICE", encode_legacy_password("secret"), 1}, // the name key is compared
      {"Alice", "secret", std::nullopt},              // the password as typed is not the link form
      {"Alice", encode_legacy_password("secreT"), std::nullopt},
      {"bob", "ghijklmnopabcdefghij", 2}, // a legacy credential travels as stored
      {"bob", encode_legacy_password("ghijklmnopabcdefghij"), std::nullopt},
      {"carol", encode_legacy_password(""), std::nullopt},
      {"dave", encode_legacy_password("secret"), std::nullopt},
      {"nobody", encode_legacy_password("secret"), std::nullopt},
  };
  for (const CredentialCase& c : cases) {
    SCOPED_TRACE(c.name + " " + c.presented);
    auto verified = verify_link_credential(db.database(), c.name, c.presented);
    ASSERT_TRUE(verified.has_value()) << error_debug(verified.error());
    if (c.account) {
      EXPECT_EQ(*verified, testing::account(*c.account));
    } else {
      EXPECT_EQ(*verified, std::nullopt);
    }
  }
}

TEST_F(LinkCredentialCheckTest, ADamagedStoredCredentialIsAnErrorNotAMismatch) {
  // These bytes never went through seal, so opening them fails whatever is presented.
  store_ciphertext(1, std::string(11, 'x'), "raw");
  EXPECT_EQ(verify_link_credential(db.database(), "alice", "anything").error().kind,
            AccountStoreError::Kind::InvalidCiphertext);

  // Sealed under another installation's secret.
  auto other = ApplicationCipher::from_key(std::string(32, '\x07'));
  ASSERT_TRUE(other.has_value());
  // Stored password and presented form agree here, so the foreign key alone makes the check fail.
  store_ciphertext(1, seal_secret(*other, "secret").value(), "raw");
  EXPECT_EQ(
      verify_link_credential(db.database(), "alice", encode_legacy_password("secret")).error().kind,
      AccountStoreError::Kind::InvalidCiphertext);

  // This ciphertext opens again; the encoding name is what gets refused, hence the different error
  // kind.
  store_credential(1, "secret", "plain");
  EXPECT_EQ(verify_link_credential(db.database(), "alice", "secret").error().kind,
            AccountStoreError::Kind::InvalidStoredAccount);
}

} // namespace
} // namespace kestrum
