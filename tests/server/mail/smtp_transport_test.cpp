/*
 * Checks the step from stored settings to connection parameters, and the one from two address
 * texts to a mail envelope. Both trim their input and answer with the first problem found. Neither
 * needs a database or a relay here, so each case is just an input and its expected result.
 */
#include "mail/smtp_transport.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

TEST(SmtpTransport, BuildsTheConnectionParameters) {
  using MailError = MailTransportError;
  struct Case {
    const char* name;
    SmtpSettingsFields fields;
    // Unset means the conversion must succeed. Only then is the username below compared, where
    // nullopt stands for no login.
    std::optional<MailError> error{};
    std::optional<std::string> username{};
  };
  // Starts from a complete login with spaces around host and username and applies one change, so
  // each successful case checks the trimming as well.
  const auto fields = [](auto change) {
    SmtpSettingsFields f{{.host = " smtp.example \t",
                          .port = 587,
                          .security = SmtpSecurity::Starttls,
                          .auth_mode = SmtpAuthMode::UsernamePassword,
                          .username = " mailer "},
                         true};
    change(f);
    return f;
  };
  // Cases with several faults fix the order of the checks. The host of spaces also lacks username
  // and password but gives HostMissing, and the blank username without a password gives
  // UsernameMissing.
  const std::vector<Case> cases = {
      {"login", fields([](SmtpSettingsFields&) {}), std::nullopt, "mailer"},
      {"host of spaces", fields([](SmtpSettingsFields& f) {
         f.host = "   ";
         f.username = "";
         f.password_available = false;
       }),
       MailError::HostMissing},
      {"empty user name and no password", fields([](SmtpSettingsFields& f) {
         f.username = "  ";
         f.password_available = false;
       }),
       MailError::UsernameMissing},
      {"no password", fields([](SmtpSettingsFields& f) { f.password_available = false; }),
       MailError::PasswordMissing},
      {"no login keeps no user name", fields([](SmtpSettingsFields& f) {
         // The fields still hold " mailer ", yet without a login no username may reach the
         // connection, and the missing password is no error.
         f.auth_mode = SmtpAuthMode::None;
         f.password_available = false;
       }),
       std::nullopt, std::nullopt},
      {"implicit TLS",
       fields([](SmtpSettingsFields& f) { f.security = SmtpSecurity::ImplicitTls; }), std::nullopt,
       "mailer"},
      {"plain", fields([](SmtpSettingsFields& f) { f.security = SmtpSecurity::None; }),
       std::nullopt, "mailer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto settings = smtp_transport_settings(c.fields);
    if (c.error) {
      ASSERT_FALSE(settings.has_value());
      EXPECT_EQ(settings.error(), *c.error) << error_debug(settings.error());
      // A failed result holds no settings, so the checks below must not run for it.
      continue;
    }
    ASSERT_TRUE(settings.has_value()) << error_debug(settings.error());
    EXPECT_EQ(settings->host, "smtp.example");
    EXPECT_EQ(settings->port, 587);
    EXPECT_EQ(settings->username, c.username);
    // The fields carry no timeout; the conversion supplies these 30 seconds.
    EXPECT_EQ(settings->timeout, std::chrono::seconds(30));
    EXPECT_EQ(settings->transport_security, c.fields.security);
  }
  EXPECT_EQ(smtp_security_from_word("implicit-tls"), SmtpSecurity::ImplicitTls);
  // An unknown word gives nullopt and is not matched to the nearest known one.
  EXPECT_EQ(smtp_security_from_word("tls"), std::nullopt);
  EXPECT_EQ(smtp_auth_mode_from_word("username-password"), SmtpAuthMode::UsernamePassword);
}

TEST(SmtpTransport, ChecksTheSenderFirst) {
  EXPECT_EQ(mail_envelope_addresses(" from@example.com ", "to@example.com"),
            (MailEnvelope{"from@example.com", "to@example.com"}));
  EXPECT_EQ(mail_envelope_addresses("from@example.com", "to@@example.com"),
            std::unexpected(MailTransportError::InvalidRecipient));
  // Both addresses are wrong here, and the sender is the one reported.
  EXPECT_EQ(mail_envelope_addresses("from", "to"), std::unexpected(MailTransportError::InvalidSender));
}

} // namespace
} // namespace kestrum
