#include "persistence/accounts/password_verification.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <argon2.h>
#include <gtest/gtest.h>

#include "server/persistence/small_argon2_hash.hpp"

#include "core/diagnostic_line.hpp"
#include "persistence/passwords/password_hash.hpp"
#include "persistence/sealing/app_secret.hpp"
#include "server/persistence/account_fixture.hpp"

namespace kestrum::testing {
namespace {

using AccountErrorKind = AccountStoreError::Kind;

// "パスワード" as a UTF-8 client and as a CP932 client send it.
const std::string kJapaneseUtf8 = "\xe3\x83\x91\xe3\x82\xb9\xe3\x83\xaf\xe3\x83\xbc\xe3\x83\x89";
const std::string kJapaneseCp932 = "\x83\x70\x83\x58\x83\x8f\x81\x5b\x83\x68";

// An Argon2id PHC text of `password` with small parameters, so that the cases stay fast;
// verification follows the parameters the text names.
using kestrum::testing::small_hash;

// Account 1 ("alice") with the given credential.
class PasswordVerificationTest : public ::testing::Test {
protected:
  void store(const std::string& hash, const std::string& encoding = "raw",
             const std::string& kind = "normal") {
    db_.exec("UPDATE users SET password_hash = '" + hash + "', password_kind = '" + kind + "'");
    db_.exec("UPDATE user_link_sync SET credential_encoding = '" + encoding + "'");
  }

  std::expected<PasswordCheck, AccountStoreError> verify(std::string_view presented) {
    return verify_registered_password(db_.database(), account(1), presented);
  }

  std::string stored_hash() {
    return query_optional_text(db_.connection(), "SELECT password_hash FROM users")
        .value()
        .value_or("");
  }

  bool secret_exists() {
    return query_int64(db_.connection(), "SELECT COUNT(*) FROM application_secrets").value() > 0;
  }

  // The opened link copy, or none when there is none.
  std::optional<std::string> link_copy() {
    auto statement = db_.prepare("SELECT password_ciphertext FROM user_link_sync");
    EXPECT_TRUE(statement.step().value());
    const auto sealed = statement.read_optional_blob(0).value();
    if (!sealed) {
      return std::nullopt;
    }
    const auto cipher = get_or_create_application_secret(db_.database());
    EXPECT_TRUE(cipher.has_value());
    const auto opened = open_sealed_secret(*cipher, *sealed);
    EXPECT_TRUE(opened.has_value());
    return std::string(opened->view());
  }

  AccountDatabase db_;
  PasswordVerificationTest() { db_.add_account(1, "alice"); }
};

TEST(PasswordForms, Utf8AndCp932Forms) {
  struct Case {
    const char* name;
    std::string presented;
    std::string utf8;
    std::string cp932;
  };
  const Case cases[] = {
      {"ASCII", "secret", "secret", "secret"},
      {"empty", "", "", ""},
      {"UTF-8 client", kJapaneseUtf8, kJapaneseUtf8, kJapaneseCp932},
      {"CP932 client", kJapaneseCp932, kJapaneseUtf8, kJapaneseCp932},
      {"neither encoding", "a\xff", "a\xff", "a\xff"},
      {"no CP932 form", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"yen sign", "\xc2\xa5", "\xc2\xa5", "\x5c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf8_password_form(c.presented), c.utf8);
    EXPECT_EQ(cp932_password_form(c.presented), c.cp932);
  }
}

TEST_F(PasswordVerificationTest, AsciiPasswordIsVerifiedWithoutRehash) {
  const std::string hash = small_hash("secret");
  store(hash);
  EXPECT_EQ(verify("secret"), PasswordCheck::accepted(false));
  EXPECT_EQ(verify("Secret"), PasswordCheck::rejected());
  EXPECT_EQ(verify(""), PasswordCheck::rejected());
  EXPECT_EQ(stored_hash(), hash);
  EXPECT_EQ(link_copy(), std::nullopt);
}

// A raw hash made from the CP932 bytes of a Japanese password: the first presentation
// from either kind of client is accepted through the CP932 form and moves the account to
// a current hash of the UTF-8 bytes, with the link copy sealed from them; from then on
// both clients match the UTF-8 form and nothing is rehashed again.
TEST_F(PasswordVerificationTest, Cp932HashIsRehashedFromUtf8) {
  for (const std::string& first : {kJapaneseCp932, kJapaneseUtf8}) {
    SCOPED_TRACE(first == kJapaneseUtf8 ? "UTF-8 client first" : "CP932 client first");
    store(small_hash(kJapaneseCp932));
    db_.exec("UPDATE user_link_sync SET password_ciphertext = X'00'");
    const std::uint64_t clock = db_.database().auth_revision_clock()->value();

    EXPECT_EQ(verify(first), PasswordCheck::accepted(false));
    const std::string rehashed = stored_hash();
    EXPECT_TRUE(password_hash_has_current_params(rehashed)) << rehashed;
    EXPECT_EQ(verify_password_hash(rehashed, kJapaneseUtf8), true);
    EXPECT_EQ(link_copy(), kJapaneseUtf8);
    EXPECT_EQ(db_.database().auth_revision_clock()->value(), clock + 2);

    for (const std::string& presented : {kJapaneseCp932, kJapaneseUtf8}) {
      EXPECT_EQ(verify(presented), PasswordCheck::accepted(false));
    }
    EXPECT_EQ(verify("\x83\x70"), PasswordCheck::rejected());
    EXPECT_EQ(stored_hash(), rehashed);
    EXPECT_EQ(db_.database().auth_revision_clock()->value(), clock + 2);
  }
}

// The rehash writes only while the stored hash is still the one it verified: a password
// change that lands between the verification and the rehash wins.
TEST_F(PasswordVerificationTest, ConcurrentPasswordChangeWinsTheRehash) {
  store(small_hash(kJapaneseCp932));
  const std::string changed = small_hash("changed meanwhile");

  std::optional<std::expected<PasswordCheck, AccountStoreError>> outcome;
  std::thread verifier;
  {
    // Holding the clock stops the rehash just before it writes. It seals the link copy
    // before it waits for the clock, and that creates the installation secret: once the
    // secret exists, the verification has read the old hash.
    auto held = begin_auth_revision(db_.database().auth_revision_clock());
    ASSERT_TRUE(held.has_value());
    verifier = std::thread([&] { outcome = verify(kJapaneseUtf8); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!secret_exists() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(secret_exists());
    db_.exec("UPDATE users SET password_hash = '" + changed + "'");
  }
  verifier.join();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(*outcome, PasswordCheck::accepted(false));
  EXPECT_EQ(stored_hash(), changed);
  EXPECT_EQ(link_copy(), std::nullopt);

  // Called directly with a stale hash: success, nothing written.
  ASSERT_TRUE(rehash_password(db_.database(), account(1), "$argon2id$stale", kJapaneseUtf8));
  EXPECT_EQ(stored_hash(), changed);
  EXPECT_EQ(link_copy(), std::nullopt);
}

TEST_F(PasswordVerificationTest, FailedRehashIsLoggedAndStillAccepted) {
  const std::string hash = small_hash(kJapaneseCp932);
  store(hash);
  db_.exec("INSERT INTO application_secrets (name, secret, created_at) VALUES "
           "('application-secret-v1', X'0102', 1)");
  std::vector<std::string> lines;
  const ScopedDiagnosticSink sink([&](std::string_view line) { lines.emplace_back(line); });

  EXPECT_EQ(verify(kJapaneseUtf8), PasswordCheck::accepted(false));
  EXPECT_EQ(stored_hash(), hash);
  const std::string expected =
      "KESTRUM_PASSWORD_REHASH_DEGRADED error=" +
      error_text(AccountStoreError::of(AccountErrorKind::InvalidStoredSecret)) + "\n";
  EXPECT_EQ(lines, std::vector<std::string>{expected});
}

TEST_F(PasswordVerificationTest, LegacyCredentials) {
  struct Case {
    const char* name;
    std::string password; // what the stored hash covers, before the legacy encoding
    std::string presented;
    PasswordCheck outcome;
  };
  const Case cases[] = {
      {"match", "pass", "pass", PasswordCheck::accepted(true)},
      {"mismatch", "pass", "Pass", PasswordCheck::rejected()},
      {"empty password presented to a real one", "pass", "", PasswordCheck::rejected()},
      {"imported without a password, empty presented", "", "", PasswordCheck::accepted(true)},
      {"imported without a password, any other", "", "x", PasswordCheck::empty_legacy_password()},
      {"Japanese from a UTF-8 client", kJapaneseCp932, kJapaneseUtf8,
       PasswordCheck::accepted(true)},
      {"Japanese from a CP932 client", kJapaneseCp932, kJapaneseCp932,
       PasswordCheck::accepted(true)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string hash = small_hash(encode_legacy_password(c.password));
    store(hash, "rozuzudo_encoded");
    EXPECT_EQ(verify(c.presented), c.outcome);
    EXPECT_EQ(stored_hash(), hash); // legacy accounts are never rehashed
  }
  // The same credentials with the hash pending and only the sealed copy to compare: the
  // same outcomes, and an accepted one leaves a hash of the legacy form behind.
  const auto cipher = get_or_create_application_secret(db_.database());
  ASSERT_TRUE(cipher.has_value());
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ", pending");
    const std::string legacy = encode_legacy_password(c.password);
    store(std::string(kPendingPasswordHash), "rozuzudo_encoded");
    db_.exec("UPDATE user_link_sync SET password_ciphertext = " +
             blob_literal(seal_secret(*cipher, legacy).value()));
    EXPECT_EQ(verify(c.presented), c.outcome);
    if (c.outcome.is_accepted()) {
      EXPECT_TRUE(password_hash_has_current_params(stored_hash())) << stored_hash();
      EXPECT_EQ(verify_password_hash(stored_hash(), legacy), true);
    } else {
      EXPECT_EQ(stored_hash(), kPendingPasswordHash);
    }
    EXPECT_EQ(link_copy(), legacy);
  }
}

TEST_F(PasswordVerificationTest, AccountsThatAreNotRegisteredAreRejected) {
  store(small_hash("secret"));
  db_.add_account(2, "gone", /*present=*/false);
  db_.add_account(3, "nosync", true, /*link_sync=*/false);
  db_.exec("UPDATE users SET password_hash = '" + small_hash("secret") + "'");
  for (const unsigned char n : {2, 3, 9}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(verify_registered_password(db_.database(), account(n), "secret"),
              PasswordCheck::rejected());
  }
  EXPECT_EQ(verify("secret"), PasswordCheck::accepted(false));
}

TEST_F(PasswordVerificationTest, StoredCredentialRules) {
  struct Case {
    const char* name;
    std::string hash;
    std::string encoding;
    std::string kind;
    std::optional<PasswordCheck> outcome; // none: InvalidStoredAccount
  };
  const std::string hash = small_hash("secret");
  std::string short_output = hash.substr(0, hash.rfind('$') + 1) + "aGFzaGhhc2g"; // 8 bytes
  const Case cases[] = {
      {"generated raw", hash, "raw", "generated", PasswordCheck::accepted(false)},
      {"generated legacy", hash, "rozuzudo_encoded", "generated", std::nullopt},
      {"unknown kind", hash, "raw", "Normal", std::nullopt},
      {"unknown encoding", hash, "RAW", "normal", std::nullopt},
      {"not a PHC string", "stored-hash", "raw", "normal", std::nullopt},
      {"8-byte output", short_output, "raw", "normal", PasswordCheck::rejected()},
      {"unknown algorithm", "$scrypt$ln=15,r=8,p=1$c2FsdHNhbHQ$aGFzaGhhc2hoYXNo", "raw", "normal",
       PasswordCheck::rejected()},
      // No link copy is stored in these cases; a raw account never holds the marker.
      {"pending without a sealed copy", std::string(kPendingPasswordHash), "rozuzudo_encoded",
       "normal", std::nullopt},
      {"pending raw", std::string(kPendingPasswordHash), "raw", "normal",
       PasswordCheck::rejected()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store(c.hash, c.encoding, c.kind);
    const auto checked = verify("secret");
    if (c.outcome) {
      ASSERT_TRUE(checked.has_value()) << error_debug(checked.error());
      EXPECT_EQ(*checked, *c.outcome);
    } else {
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error().kind, AccountErrorKind::InvalidStoredAccount);
    }
  }
}

} // namespace
} // namespace kestrum::testing
