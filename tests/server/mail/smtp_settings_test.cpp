/*
 * Reads the relay settings in three states of their table: without a row, which gives defaults;
 * with a valid row, whose words become enum values; and with an unknown word, which is an error
 * and not a silent default. The states build on one database, so their order matters.
 */
#include "mail/smtp_settings.hpp"

#include <gtest/gtest.h>

#include "server/persistence/account_fixture.hpp"

namespace kestrum {
namespace {

TEST(SmtpSettings, DefaultsWithoutARowAndStoredWordsThisServerKnows) {
  testing::AccountDatabase db;
  const SmtpSettingsView defaults = load_smtp_settings(db.database()).value();
  EXPECT_EQ(defaults.relay,
            (SmtpSettingsFields{
                {"", 587, SmtpSecurity::Starttls, SmtpAuthMode::UsernamePassword, ""}, false}));
  EXPECT_EQ(defaults.sender_address, "");
  // The call succeeds and the optional inside is empty: having no password stored is a normal
  // state, not a failure.
  EXPECT_FALSE(load_smtp_password(db.database()).value().has_value());

  db.exec("INSERT INTO smtp_settings (singleton, host, port, transport_security, auth_mode, "
          "username, password_ciphertext, sender_address) VALUES (1, 'mail.example.org', 465, "
          "'implicit-tls', 'none', 'kept', NULL, 'server@example.org')");
  EXPECT_EQ(
      load_smtp_settings(db.database()).value(),
      (SmtpSettingsView{
          {{"mail.example.org", 465, SmtpSecurity::ImplicitTls, SmtpAuthMode::None, "kept"}, false},
          "server@example.org"}));
  EXPECT_FALSE(load_smtp_password(db.database()).value().has_value());

  // The fixture's connection lets a word the table would refuse in, as a damaged file could.
  db.exec("UPDATE smtp_settings SET transport_security = 'ssl'");
  const auto damaged = load_smtp_settings(db.database());
  // Has to stop here if loading succeeded, since error() may only be read on a failed result.
  ASSERT_FALSE(damaged.has_value());
  EXPECT_EQ(damaged.error().kind, AccountStoreError::Kind::InvalidStoredAccount);
}

} // namespace
} // namespace kestrum
