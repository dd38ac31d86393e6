/*
 * Tests the single settings row that holds an on/off switch and a sealed 32-byte secret. Setting
 * the switch, loading the secret or replacing it goes through the public functions, while the raw
 * ciphertext is read beside them to see what was really stored.
 */
#include "persistence/sealing/generated_password_settings.hpp"

#include <string>

#include <gtest/gtest.h>

#include "server/persistence/account_fixture.hpp"

namespace kestrum {
namespace {

// Gives an empty string when there is no row or the step fails, so a size check on it fails in
// both cases.
std::string stored_ciphertext(testing::AccountDatabase& db) {
  auto statement =
      db.prepare("SELECT secret_ciphertext FROM generated_password_settings WHERE singleton = 1");
  return statement.step().value_or(false) ? statement.read_blob(0).value() : std::string();
}

TEST(GeneratedPasswordSettings, AbsentRowReadsEnabledAndIsCreatedOnFirstUse) {
  testing::AccountDatabase db;
  // Each value_or falls back to the opposite of the expected answer, so an error cannot pass as
  // success.
  EXPECT_EQ(generated_password_settings_exist(db.database()).value_or(true), false);
  EXPECT_EQ(read_generated_password_enabled(db.database()).value_or(false), true);

  ASSERT_TRUE(set_generated_password_enabled(db.database(), false).has_value());
  EXPECT_EQ(generated_password_settings_exist(db.database()).value_or(false), true);
  EXPECT_EQ(read_generated_password_enabled(db.database()).value_or(true), false);
  // Setting the switch alone has also created the sealed secret: 32 bytes plus 28 of overhead make
  // 60.
  EXPECT_EQ(stored_ciphertext(db).size(), kGeneratedPasswordSecretBytes + kSealOverheadBytes);

  // The secret stays the same from one load to the next.
  auto first = load_or_create_generated_password_secret(db.database());
  auto second = load_or_create_generated_password_secret(db.database());
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ(first->view().size(), kGeneratedPasswordSecretBytes);
  EXPECT_EQ(first->view(), second->view());
}

TEST(GeneratedPasswordSettings, ReplacementTakesExactly32Bytes) {
  testing::AccountDatabase db;
  const auto refused = replace_generated_password_secret(db.database(), std::string(31, 's'));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, AccountStoreError::Kind::InvalidStoredSecret);
  // The refused call must not leave a row behind.
  EXPECT_EQ(generated_password_settings_exist(db.database()).value_or(true), false);

  const std::string secret(32, 'S');
  ASSERT_TRUE(load_or_create_generated_password_secret(db.database()).has_value());
  const std::string before = stored_ciphertext(db);
  ASSERT_TRUE(replace_generated_password_secret(db.database(), secret).has_value());
  EXPECT_NE(stored_ciphertext(db), before);
  EXPECT_EQ(stored_ciphertext(db).size(), 60U);
  const auto loaded = load_or_create_generated_password_secret(db.database());
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->view(), secret);
  // Replacing the secret leaves the switch as it was.
  EXPECT_EQ(read_generated_password_enabled(db.database()).value_or(false), true);

  // A secret that no longer opens is reported, not replaced.
  db.exec("UPDATE generated_password_settings SET secret_ciphertext = zeroblob(60)");
  // The 60 zero bytes have the right length, so the refusal comes from opening the value and not
  // from a size check.
  const auto broken = load_or_create_generated_password_secret(db.database());
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().kind, AccountStoreError::Kind::InvalidCiphertext);
}

} // namespace
} // namespace kestrum
