// Replacing the stored relay settings: the validation order, what a write keeps of the
// stored password, and what reaches the row.

#include "mail/smtp_settings_update.hpp"

#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "persistence/sqlite/sqlite.hpp"
#include "server/persistence/account_fixture.hpp"

namespace kestrum {
namespace {

// Builds an update that passes the checks when a password is given, so a test changes only the
// field it is about. The empty default password counts as none submitted, which is accepted only
// where a stored one can be kept or no login is used.
SmtpSettingsUpdate relay_update(std::string host, std::string password = "",
                                SmtpAuthMode mode = SmtpAuthMode::UsernamePassword) {
  SmtpSettingsUpdate update;
  update.host = std::move(host);
  update.port = 587;
  update.security = SmtpSecurity::Starttls;
  update.auth_mode = mode;
  update.username = "relay-user";
  update.password = SecretBytes::take(password);
  update.sender_address = "server@example.org";
  return update;
}

// Gives nullopt for a successful update. A store error also ends in nullopt, but it fails the
// running test first, so it cannot pass for a success.
std::optional<SmtpValidationIssue>
issue_of(const std::expected<SmtpSettingsView, SmtpSettingsError>& result) {
  if (result) {
    return std::nullopt;
  }
  const auto* issue = std::get_if<SmtpValidationIssue>(&result.error());
  EXPECT_NE(issue, nullptr) << "a store failure";
  return issue != nullptr ? std::optional(*issue) : std::nullopt;
}

TEST(SmtpSettingsUpdate, TheFirstFailingCheckAnswersAndNothingIsStored) {
  using Issue = SmtpValidationIssue;
  struct Case {
    std::string name;
    // A plain function pointer is enough because none of the lambdas captures anything.
    void (*change)(SmtpSettingsUpdate&);
    Issue issue;
  };
  // In "port 0 after a bad host" two fields are wrong at once, and HostInvalid shows that the host
  // is checked before the port. Blank text counts as missing, so " \t " gives HostRequired while
  // "a b" gives HostInvalid.
  const std::vector<Case> cases{
      {"a host of spaces", [](SmtpSettingsUpdate& u) { u.host = " \t "; }, Issue::HostRequired},
      {"a host of 256 bytes", [](SmtpSettingsUpdate& u) { u.host = std::string(256, 'a'); },
       Issue::HostInvalid},
      {"a space inside the host", [](SmtpSettingsUpdate& u) { u.host = "mail example.org"; },
       Issue::HostInvalid},
      {"a tab inside the host", [](SmtpSettingsUpdate& u) { u.host = "mail\texample.org"; },
       Issue::HostInvalid},
      {"a no-break space inside the host",
       [](SmtpSettingsUpdate& u) { u.host = "mail\u00a0example.org"; }, Issue::HostInvalid},
      {"a C1 control inside the host", [](SmtpSettingsUpdate& u) { u.host = "mail\u0085x.org"; },
       Issue::HostInvalid},
      {"port 0 after a bad host", [](SmtpSettingsUpdate& u) { u.host = "a b", u.port = 0; },
       Issue::HostInvalid},
      {"port 0", [](SmtpSettingsUpdate& u) { u.port = 0; }, Issue::PortOutOfRange},
      {"a login without a username", [](SmtpSettingsUpdate& u) { u.username = "  "; },
       Issue::UsernameRequired},
      {"a login and nothing stored", [](SmtpSettingsUpdate& u) { u.password = SecretBytes(); },
       Issue::PasswordRequired},
      {"a sender of spaces", [](SmtpSettingsUpdate& u) { u.sender_address = "   "; },
       Issue::SenderRequired},
      {"a sender with a display name",
       [](SmtpSettingsUpdate& u) { u.sender_address = "Server <server@example.org>"; },
       Issue::SenderInvalid},
      {"a sender with two at-signs",
       [](SmtpSettingsUpdate& u) { u.sender_address = "a@b@example.org"; }, Issue::SenderInvalid},
      {"a sender followed by a header",
       [](SmtpSettingsUpdate& u) { u.sender_address = "a@example.org\r\nBcc: b@example.org"; },
       Issue::SenderInvalid},
  };
  // All cases share one database. PasswordRequired can only be the answer while nothing is stored,
  // so an earlier case that wrote its row would show up there as well as in the check after the
  // loop.
  testing::AccountDatabase db;
  for (const Case& c : cases) {
    SmtpSettingsUpdate update = relay_update("mail.example.org", "relay-secret");
    c.change(update);
    EXPECT_EQ(issue_of(update_smtp_settings(db.database(), update)), c.issue) << c.name;
  }
  // Without a row the loaded view equals a default-constructed one, so this one comparison covers
  // every case above.
  EXPECT_EQ(load_smtp_settings(db.database()).value(), SmtpSettingsView{});
}

// Each step works on the row the previous one left: store, keep for the same host, refuse for
// another host, forget without a login. Moving a step changes what the later ones find.
TEST(SmtpSettingsUpdate, AStoredPasswordStaysWithItsHostAndGoesWithoutALogin) {
  testing::AccountDatabase db;
  SmtpSettingsUpdate first = relay_update("  mail.example.org ", "relay-secret");
  first.username = " relay-user ";
  first.sender_address = "  server@example.org ";
  // The returned view shows the values as stored, with the outer spaces gone. It reports the
  // password only as available, so its text has to be read separately.
  const SmtpSettingsView stored = update_smtp_settings(db.database(), first).value();
  EXPECT_EQ(stored, (SmtpSettingsView{{{"mail.example.org", 587, SmtpSecurity::Starttls,
                                        SmtpAuthMode::UsernamePassword, "relay-user"},
                                       true},
                                      "server@example.org"}));
  EXPECT_EQ(load_smtp_password(db.database()).value()->view(), "relay-secret");
  // Sealed: the row holds no plain copy.
  EXPECT_EQ(query_int64(db.connection(),
                        "SELECT instr(password_ciphertext, CAST('relay-secret' AS BLOB)) FROM "
                        "smtp_settings"),
            0);

  // Another port, or the same host in other spaces, keeps the password.
  SmtpSettingsUpdate port_only = relay_update(" mail.example.org\t");
  port_only.port = 2525;
  // No password is submitted here. The update is accepted because the trimmed host equals the
  // stored one, so the stored password still belongs to the same relay.
  EXPECT_EQ(update_smtp_settings(db.database(), port_only).value().relay.port, 2525);
  EXPECT_EQ(load_smtp_password(db.database()).value()->view(), "relay-secret");

  // Another host needs the password again.
  EXPECT_EQ(issue_of(update_smtp_settings(db.database(), relay_update("other.example.org"))),
            SmtpValidationIssue::PasswordRequired);
  // The refused update has left the row alone. Otherwise the password stored for the first host
  // could end up being sent to the second.
  EXPECT_EQ(load_smtp_settings(db.database()).value().relay.host, "mail.example.org");

  // No login forgets the password, even one submitted; the username is kept trimmed.
  SmtpSettingsUpdate open_relay = relay_update("mail.example.org", "submitted", SmtpAuthMode::None);
  // With a login this blank username would be answered with UsernameRequired. Without one it is
  // accepted and stored as an empty string.
  open_relay.username = "  ";
  const SmtpSettingsView open = update_smtp_settings(db.database(), open_relay).value();
  EXPECT_EQ(open.relay.auth_mode, SmtpAuthMode::None);
  EXPECT_EQ(open.relay.username, "");
  EXPECT_FALSE(open.relay.password_available);
  EXPECT_FALSE(load_smtp_password(db.database()).value().has_value());
}

// The update itself is valid, so the failure can only come from the store. SQLite may create a
// missing file but not a missing directory, so opening the path below "missing" fails, and the
// error holds the store's alternative instead of a validation issue.
TEST(SmtpSettingsUpdate, AStoreThatCannotBeOpenedIsAStorageFailure) {
  testing::AccountDatabase db;
  const auto result = update_smtp_settings(
      Database::without_migration(db.database().path().parent_path() / "missing" / "main.sqlite"),
      relay_update("mail.example.org", "relay-secret"));
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(std::holds_alternative<AccountStoreError>(result.error()));
}

} // namespace
} // namespace kestrum
