/*
 * Runs reissue_password_by_mail against a fixture database and a mailer that only records, so one
 * call can be checked from both ends: the mail handed out and the row left in
 * password_reissue_pending. A scene seeds the account, its recovery address and the relay row; a
 * refusal case then changes one part of that state before calling reissue. The success test ties
 * the mailed password to the stored hash, while the refusal table compares the outcome, the number
 * of mails and an empty pending table. The mailer's outcome and hook have to be set before reissue
 * is called, because they are read during the send.
 */
#include "mail/password_reissue_mail.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "mail/smtp_settings.hpp"
#include "persistence/passwords/password_hash.hpp"
#include "persistence/sealing/app_secret.hpp"
#include "persistence/sqlite/sqlite.hpp"
#include "server/persistence/account_fixture.hpp"

namespace kestrum {
namespace {

using testing::blob_literal;
using testing::test_id;

// Records what it is asked to send and answers `outcome`; `during` runs while "sending".
class RecordingMailer final : public SmtpMailer {
public:
  MailOutcome test_connection(const SmtpTransportSettings&,
                              std::optional<std::string_view>) const override {
    return outcome;
  }
  // The interface makes this const, so the records go to mutable members. Message and settings are
  // copied and the password view becomes an owned string, because the tests read them after the
  // call, when the caller's buffers may be gone.
  MailOutcome send_message(const SmtpTransportSettings& settings,
                           std::optional<std::string_view> password,
                           const MailMessage& message) const override {
    sent.push_back(message);
    used_settings = settings;
    used_password = password ? std::optional<std::string>(*password) : std::nullopt;
    // Runs after recording and before answering, while the caller still waits for the send. A
    // database change made here falls between what the caller read beforehand and what it stores
    // afterwards. An empty std::function would throw when called, hence the test.
    if (during) {
      during();
    }
    return outcome;
  }

  // Any value leaves the message recorded, which is why the refused case still counts one mail.
  MailOutcome outcome = MailOutcome::Delivered;
  std::function<void()> during;
  mutable std::vector<MailMessage> sent;
  mutable std::optional<SmtpTransportSettings> used_settings;
  mutable std::optional<std::string> used_password;
};

// A fixed issue time makes the stored times exact numbers that do not depend on the clock.
constexpr std::uint64_t kIssuedAt = 1'800'000'000;

// Alice (account 1) has the recovery address alice@example.org; the relay is configured
// with a login and a sealed password.
class ReissueScene {
public:
  ReissueScene() {
    db.add_account(1, "Alice");
    set_address("alice@example.org");
    // The secret is created in this same database, so the reissue, which is given only the
    // database and the sender, can find it and open the sealed relay password.
    auto cipher = get_or_create_application_secret(db.database()).value();
    const std::string sealed = seal_secret(cipher, "relay-secret").value();
    db.exec(fmt::format(
        "INSERT INTO smtp_settings (singleton, host, port, transport_security, auth_mode, "
        "username, password_ciphertext, sender_address) VALUES (1, 'mail.example.org', 587, "
        "'starttls', 'username-password', 'relay-user', {}, 'server@example.org')",
        blob_literal(sealed)));
  }

  // OR REPLACE lets the mid-send case call this again for account 1, where a plain INSERT could
  // clash with the row from the constructor.
  void set_address(const std::string& address) {
    db.exec(fmt::format("INSERT OR REPLACE INTO account_recovery_emails (user_id, address, "
                        "updated_at, updated_by) VALUES ({}, '{}', 1, 'test')",
                        blob_literal(test_id(1)), address));
  }

  // A null sender is allowed and is what the "no mail sender" case passes. The account is named
  // "Alice" but the default key is "alice", so the success test also finds it by the lower-case
  // form.
  MailReissueOutcome reissue(const SmtpMailer* sender, std::string key = "alice") {
    return reissue_password_by_mail(
        db.database(), sender,
        PasswordReissueRequest{UserLevel::Elite, std::move(key), ProtocolLanguage::English,
                               kIssuedAt, "admin"});
  }

  std::int64_t pending() {
    return query_int64(db.connection(), "SELECT COUNT(*) FROM password_reissue_pending").value();
  }

  testing::AccountDatabase db;
  RecordingMailer mailer;
};

TEST(PasswordReissueMail, AnIssuedReissueMailsTheTemporaryPasswordThatTheStoredHashAccepts) {
  ReissueScene scene;
  const RecordingMailer& mailer = scene.mailer;
  ASSERT_EQ(scene.reissue(&scene.mailer), MailReissueOutcome::Issued);
  // Has to stop the test when nothing was sent, since front() on an empty vector is undefined.
  ASSERT_EQ(mailer.sent.size(), 1U);
  const MailMessage& mail = mailer.sent.front();
  EXPECT_EQ(mail.sender, "server@example.org");
  EXPECT_EQ(mail.recipient, "alice@example.org");
  EXPECT_EQ(mail.subject, "Password reset notice");
  ASSERT_TRUE(mailer.used_settings.has_value());
  EXPECT_EQ(mailer.used_settings->host, "mail.example.org");
  EXPECT_EQ(mailer.used_settings->username, std::optional<std::string>("relay-user"));
  EXPECT_EQ(mailer.used_password, std::optional<std::string>("relay-secret"));

  const std::string marker = "Temporary password: ";
  const std::size_t at = mail.body.find(marker);
  ASSERT_NE(at, std::string::npos) << mail.body;
  // Takes exactly the 12 characters after the marker. A password of another length would be cut
  // short or run into the line end, and the hash check below would fail.
  const std::string temporary = mail.body.substr(at + marker.size(), 12);
  EXPECT_NE(mail.body.find("Valid for: 15 minutes from issue"), std::string::npos);

  auto row = scene.db.prepare("SELECT temporary_hash, issued_at, expires_at, issued_by FROM "
                        "password_reissue_pending");
  ASSERT_TRUE(row.step().value());
  // The row holds a hash, not the password, so equality cannot be tested. Verifying the mailed
  // text against it shows that mail and row come from the same generated password.
  EXPECT_TRUE(verify_password_hash(row.read_text(0).value(), temporary).value());
  EXPECT_EQ(row.read_int64(1).value(), static_cast<std::int64_t>(kIssuedAt));
  // 900 seconds are the 15 minutes the mail announces: issued at 1,800,000,000, expired at
  // 1,800,000,900.
  EXPECT_EQ(row.read_int64(2).value(), static_cast<std::int64_t>(kIssuedAt) + 900);
  EXPECT_EQ(row.read_text(3).value(), "admin");
}

// Each case starts from a complete scene and spoils one thing, so the outcome can be put down to
// that thing alone.
TEST(PasswordReissueMail, EachRefusalStopsBeforeAnythingIsStored) {
  struct Case {
    const char* what;
    std::function<void(ReissueScene&)> arrange;
    bool with_mailer;
    MailReissueOutcome outcome;
    // Shows how far the reissue got: 0 means it was refused before sending, 1 means the mailer had
    // already been asked and still no pending row may remain.
    std::size_t mails;
  };
  const Case cases[] = {
      {"no such account", [](ReissueScene&) {}, true,
       MailReissueOutcome::UnknownTarget, 0},
      {"an account above the highest level",
       [](ReissueScene& t) { t.db.exec("UPDATE users SET level = 5"); }, true,
       MailReissueOutcome::NotPermitted, 0},
      {"no recovery address",
       [](ReissueScene& t) { t.db.exec("DELETE FROM account_recovery_emails"); }, true,
       MailReissueOutcome::NoAddress, 0},
      {"no relay settings", [](ReissueScene& t) { t.db.exec("DELETE FROM smtp_settings"); },
       true, MailReissueOutcome::SmtpUnconfigured, 0},
      {"a login without a stored password",
       [](ReissueScene& t) {
         // The auth mode stays username-password, so the login still calls for a password that is
         // no longer there.
         t.db.exec("UPDATE smtp_settings SET password_ciphertext = NULL");
       },
       true, MailReissueOutcome::SmtpUnconfigured, 0},
      {"a sender the mail cannot carry",
       [](ReissueScene& t) {
         t.db.exec("UPDATE smtp_settings SET sender_address = 'not an address'");
       },
       true, MailReissueOutcome::SmtpUnconfigured, 0},
      {"a relay password that does not open",
       [](ReissueScene& t) {
         // A value is present here, unlike the NULL case above, so the failure comes from opening
         // it rather than from its absence.
         t.db.exec("UPDATE smtp_settings SET password_ciphertext = zeroblob(40)");
       },
       true, MailReissueOutcome::SmtpUnconfigured, 0},
      {"no mail sender", [](ReissueScene&) {}, false,
       MailReissueOutcome::SmtpUnconfigured, 0},
      {"a mail the relay refuses",
       [](ReissueScene& t) { t.mailer.outcome = MailOutcome::Refused; }, true,
       MailReissueOutcome::SendFailed, 1},
      {"an address changed while the mail went out",
       [](ReissueScene& t) {
         t.mailer.during = [&t] { t.set_address("elsewhere@example.org"); };
       },
       true, MailReissueOutcome::NotCommitted, 1},
  };
  for (const Case& c : cases) {
    ReissueScene t;
    c.arrange(t);
    // The unknown account is arranged through the key, not the database. The choice hangs on the
    // text in `what`, so renaming that case means changing this comparison too.
    const std::string key = std::string(c.what) == "no such account" ? "nobody" : "alice";
    EXPECT_EQ(t.reissue(c.with_mailer ? &t.mailer : nullptr, key), c.outcome) << c.what;
    EXPECT_EQ(t.mailer.sent.size(), c.mails) << c.what;
    EXPECT_EQ(t.pending(), 0) << c.what;
  }
}

} // namespace
} // namespace kestrum
