/*
 * Tests the admin sign-in check and the later re-check that keeps a session's identity valid. Both
 * read the stored credential from the database, and they are linked by a SHA-256 digest of the
 * stored hash text: sign-in hands the digest out, and the re-check accepts it while that text
 * stays the same. A refused sign-in is a successful result without a value, whereas a database
 * failure is an error. Each test builds its own AccountDatabase and plants the credential by SQL.
 */
#include "persistence/admin/admin_sign_in.hpp"

#include <array>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <openssl/sha.h>

#include <gtest/gtest.h>

#include "core/diagnostic_line.hpp"
#include "persistence/passwords/password_hash.hpp"
#include "server/persistence/account_fixture.hpp"

namespace kestrum {
namespace {

using testing::AccountDatabase;

// An empty entry is inserted first and filled only when it is new. The returned reference stays
// good while more passwords are added, because std::map does not move its elements.
const std::string& hash_of(const std::string& password) {
  // Argon2id is slow on purpose: each password is hashed once per test program.
  static std::map<std::string, std::string> hashes;
  auto [it, inserted] = hashes.try_emplace(password);
  if (inserted) {
    it->second = hash_password(password).value();
  }
  return it->second;
}

// The section is replaced when it already exists, so a second call swaps the credential. A failed
// ASSERT here leaves only this helper, not the test that called it.
void store_credential(AccountDatabase& db, std::string_view name, std::string_view hash) {
  Statement statement =
      db.prepare("INSERT OR REPLACE INTO app_settings (section, revision, json_value, updated_at, "
                 "updated_by) VALUES ('admin_credentials', 1, ?1, 't', 'test')");
  const std::string json = R"({"username":")" + std::string(name) + R"(","passwordHash":")" +
                           std::string(hash) + R"("})";
  ASSERT_TRUE(statement.bind_all(json).has_value());
  ASSERT_TRUE(statement.run().has_value());
}

// Worked out with OpenSSL directly, so the expected digest does not come from the code under test.
std::array<std::uint8_t, 32> sha256_of(std::string_view text) {
  std::array<std::uint8_t, 32> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  return digest;
}

TEST(AdminSignIn, AcceptsOnlyTheStoredNameAndPassword) {
  struct Case {
    std::string name;
    std::optional<std::string> stored_name; // none: no credential stored
    std::string presented_name;
    std::string presented_password;
    std::optional<std::string> signed_in_as;
  };
  const std::vector<Case> cases{
      {"exact", "admin", "admin", "s3cret", "admin"},
      {"name in another case", "admin", "ADMIN", "s3cret", "admin"},
      {"the stored spelling is kept", "Admin", "aDMIN", "s3cret", "Admin"},
      {"wrong password", "admin", "admin", "s3cret!", std::nullopt},
      {"password in another case", "admin", "admin", "S3CRET", std::nullopt},
      {"another name", "admin", "root", "s3cret", std::nullopt},
      {"no credential stored", std::nullopt, "admin", "s3cret", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new database for each case, so the one without a credential cannot find one left by
    // another.
    AccountDatabase db;
    if (c.stored_name) {
      store_credential(db, *c.stored_name, hash_of("s3cret"));
    }
    const auto signed_in =
        check_admin_sign_in(db.database(), c.presented_name, c.presented_password);
    // The call has to succeed in the refusing cases too; only the inner optional tells whether the
    // sign-in was accepted.
    ASSERT_TRUE(signed_in.has_value()) << error_debug(signed_in.error());
    if (!c.signed_in_as) {
      EXPECT_FALSE(signed_in->has_value());
      continue;
    }
    ASSERT_TRUE(signed_in->has_value());
    EXPECT_EQ((*signed_in)->username, *c.signed_in_as);
    // The digest covers the text of the stored hash and not the password itself.
    EXPECT_EQ((*signed_in)->password_hash_digest, sha256_of(hash_of("s3cret")));
  }
}

TEST(AdminSignIn, DigestFollowsTheStoredHash) {
  AccountDatabase db;
  store_credential(db, "admin", hash_of("s3cret"));
  const auto first = check_admin_sign_in(db.database(), "admin", "s3cret").value();
  // Another spelling of the name gives the same digest, since the name plays no part in it.
  const auto second = check_admin_sign_in(db.database(), "Admin", "s3cret").value();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->password_hash_digest, second->password_hash_digest);

  store_credential(db, "admin", hash_of("n3w"));
  const auto changed = check_admin_sign_in(db.database(), "admin", "n3w").value();
  ASSERT_TRUE(changed);
  EXPECT_NE(changed->password_hash_digest, first->password_hash_digest);
  EXPECT_FALSE(check_admin_sign_in(db.database(), "admin", "s3cret").value());
}

TEST(AdminSignIn, FailuresOfTheStoreAreErrors) {
  AccountDatabase db;
  // With its table gone the credential cannot be read at all. That must not look like a wrong
  // password.
  db.exec("DROP TABLE app_settings");
  const auto signed_in = check_admin_sign_in(db.database(), "admin", "s3cret");
  ASSERT_FALSE(signed_in.has_value());
  EXPECT_EQ(signed_in.error().kind, AccountStoreError::Kind::Storage);
}

// The sessions' re-check: the digest ties a session to one password, not to a name.
TEST(AdminSignIn, IdentityIsCurrentWhileThePasswordHashIsUnchanged) {
  AccountDatabase db;
  const auto old_digest = sha256_of(hash_of("s3cret"));
  EXPECT_FALSE(load_admin_identity_if_current(db.database(), old_digest).value())
      << "nothing stored is no error";
  store_credential(db, "admin", hash_of("s3cret"));
  // Only the name changes here. hash_of returns the same cached text, so the digest still fits;
  // hashing the password afresh would use a new salt and give another digest.
  store_credential(db, "Boss", hash_of("s3cret"));
  const auto renamed = load_admin_identity_if_current(db.database(), old_digest).value();
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->username, "Boss");
  // A new password ends the old digest even though the name stays "Boss".
  store_credential(db, "Boss", hash_of("n3w"));
  EXPECT_FALSE(load_admin_identity_if_current(db.database(), old_digest).value());
  EXPECT_TRUE(load_admin_identity_if_current(db.database(), sha256_of(hash_of("n3w"))).value());
}

TEST(AdminSignIn, AnUnusableCredentialRefusesTheSignIn) {
  AccountDatabase db;
  store_credential(db, "admin", "not-a-phc-string");
  std::vector<std::string> lines;
  // The lambda writes into lines, which is declared first so that it outlives the sink.
  const ScopedDiagnosticSink sink([&](std::string_view line) { lines.emplace_back(line); });
  const auto signed_in = check_admin_sign_in(db.database(), "admin", "s3cret");
  ASSERT_TRUE(signed_in.has_value());
  EXPECT_FALSE(signed_in->has_value());
  EXPECT_EQ(lines.size(), 1u);
}

} // namespace
} // namespace kestrum
