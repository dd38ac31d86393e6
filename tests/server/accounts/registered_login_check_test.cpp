#include "accounts/registered_login_check.hpp"

#include <cctype>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <argon2.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "server/persistence/small_argon2_hash.hpp"

#include "core/diagnostic_line.hpp"
#include "persistence/access/ban_store.hpp"
#include "persistence/access/ban_times.hpp"
#include "persistence/accounts/registered_users.hpp"
#include "persistence/passwords/password_hash.hpp"
#include "server/persistence/account_fixture.hpp"
#include "server/support/operation_log_fixture.hpp"
#include "server/support/session_registry_fixture.hpp"

namespace kestrum::testing {

// Names the outcome in failure messages.
void PrintTo(const LoginCheckOutcome& outcome, std::ostream* out);
void PrintTo(const LoginCheckOutcome& outcome, std::ostream* out) {
  static constexpr const char* kNames[] = {"RegisteredAccepted",
                                           "UnregisteredAccepted",
                                           "UnregisteredNotAllowed",
                                           "DeferredRecord",
                                           "AddressLimitReached",
                                           "NewLoginRateReached",
                                           "AddressInCooldown",
                                           "WrongCommonPassword",
                                           "AccessDenied",
                                           "InvalidCredentials",
                                           "Banned",
                                           "Failed"};
  *out << kNames[outcome.value.index()];
  if (const auto* accepted = std::get_if<LoginCheckOutcome::RegisteredAccepted>(&outcome.value)) {
    *out << "(" << accepted->account.username << ", credential "
         << static_cast<int>(accepted->credential) << ", friend " << accepted->friend_account
         << ")";
  } else if (const auto* refused =
                 std::get_if<LoginCheckOutcome::InvalidCredentials>(&outcome.value)) {
    *out << "(" << static_cast<int>(refused->reason) << ")";
  } else if (const auto* failed = std::get_if<LoginCheckOutcome::Failed>(&outcome.value)) {
    *out << "(" << error_debug(failed->error) << ")";
  }
}

namespace {

using namespace std::chrono_literals;
using Outcome = LoginCheckOutcome;
using AccountErrorKind = AccountStoreError::Kind;

constexpr std::int64_t kNow = 1'700'000'000;
const std::chrono::system_clock::time_point kLoginTime{std::chrono::seconds(kNow)};

// An Argon2id PHC text with small parameters, so that the table stays fast.
using kestrum::testing::small_hash;

// Answers every check with `answer` and remembers the names it was asked about.
class FixedTarnidVerifier : public TarnidVerifier {
public:
  explicit FixedTarnidVerifier(std::expected<bool, AccountStoreError> answer)
      : answer_(std::move(answer)) {}
  std::expected<bool, AccountStoreError> check(std::string_view user_name,
                                               std::string_view /*password*/) const override {
    const std::lock_guard lock(mutex_);
    names_.emplace_back(user_name);
    return answer_;
  }
  std::vector<std::string> names() const {
    const std::lock_guard lock(mutex_);
    return names_;
  }

private:
  std::expected<bool, AccountStoreError> answer_;
  mutable std::mutex mutex_;
  mutable std::vector<std::string> names_;
};

// One login against a database holding these accounts (password "secret" unless said):
//   1 Alice  User              5 Off    User, disabled
//   2 Pal    User, friend      6 Old    User, legacy-encoded credential
//   3 Mod    Moderator         7 Blank  User, legacy credential of no password
//   4 Boss   Admin
// The request logs in Alice from 10.0.0.5 with the right password, with the rate check
// on, unregistered logins allowed, no common password and an operation log.
struct Scenario {
  Scenario() : request{.database = db.database()} {
    static const std::string raw = small_hash("secret");
    static const std::string legacy = small_hash(encode_legacy_password("secret"));
    static const std::string blank = small_hash(encode_legacy_password(""));
    const char* names[] = {"Alice", "Pal", "Mod", "Boss", "Off", "Old", "Blank"};
    for (unsigned char n = 1; n <= 7; ++n) {
      db.add_account(n, names[n - 1]);
    }
    db.exec(fmt::format("UPDATE users SET password_hash = '{}'", raw));
    db.exec("UPDATE user_link_sync SET credential_encoding = 'raw'");
    db.exec(fmt::format("INSERT INTO friend_accounts (account_id) VALUES ({})",
                        blob_literal(test_id(2))));
    db.exec("UPDATE users SET level = 2 WHERE username = 'Mod'");
    db.exec("UPDATE users SET level = 3 WHERE username = 'Boss'");
    db.exec("UPDATE users SET enabled = 0 WHERE username = 'Off'");
    db.exec(fmt::format("UPDATE users SET password_hash = '{}' WHERE username = 'Old'", legacy));
    db.exec(fmt::format("UPDATE users SET password_hash = '{}' WHERE username = 'Blank'", blank));
    db.exec("UPDATE user_link_sync SET credential_encoding = 'rozuzudo_encoded' WHERE user_id IN "
            "(SELECT id FROM users WHERE username IN ('Old', 'Blank'))");

    request.operation_log = *audit.log;
    request.nick = "Alice";
    request.nick_key = "alice";
    request.client_texts = {{"client 1.0", "speed", "extra"}, "optional"};
    request.unregistered_allowed = true;
    request.carried_byte = 9;
    request.client_address = test_address("10.0.0.5");
    request.password = "secret";
    request.login_rate_list = rate_list;
    request.login_time = kLoginTime;
    request.client_port = 6699;
    request.ban_match_address = test_address("10.0.0.5");
    request.reconnect_cooldown_on = true;
    request.trailing_byte = 7;
  }

  void login_as(std::string nick) {
    request.nick_key = nick;
    for (char& c : request.nick_key) {
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    request.nick = std::move(nick);
  }

  void ban(unsigned char n, std::optional<std::string> user, std::optional<std::string> ip,
           std::optional<std::int64_t> expires_at = std::nullopt) {
    NewBan ban{.id = test_id(n),
               .username = std::move(user),
               .ip_address = std::move(ip),
               .admin = "op",
               .reason = "spam",
               .banned_at = 100,
               .banned_at_utc = "1970-01-01T00:01:40Z"};
    if (expires_at) {
      ban.expires_at = *expires_at;
      ban.expires_at_utc = format_utc_timestamp(*expires_at).value();
    }
    const auto added = insert_ban(db.database(), ban);
    ASSERT_TRUE(added.has_value()) << error_debug(added.error());
  }

  // A pending reissue of Alice's account.
  void pend_reissue(std::string_view temporary_password, std::int64_t expires_at) {
    db.exec(fmt::format("INSERT INTO password_reissue_pending (user_id, temporary_hash, "
                        "issued_at, expires_at, issued_by) VALUES ({}, '{}', 1, {}, 'admin')",
                        blob_literal(test_id(1)), small_hash(temporary_password), expires_at));
  }

  std::int64_t pending_reissues() {
    return query_int64(db.connection(), "SELECT COUNT(*) FROM password_reissue_pending").value();
  }

  RegisteredUserRecord account(std::string_view key) {
    return load_registered_user(db.database(), key).value().value();
  }

  // What a registered login that got through gives.
  Outcome accepted(std::string_view key, LoginCredentialKind credential,
                   bool friend_account = false) {
    return Outcome{Outcome::RegisteredAccepted{account(key), friend_account, credential,
                                               request.nick, request.password, request.client_texts,
                                               6699, 7}};
  }
  Outcome guest_accepted() {
    return Outcome{Outcome::UnregisteredAccepted{request.nick, request.password,
                                                 request.client_texts, 6699, 7}};
  }

  AccountDatabase db;
  testing::OperationLogFixture audit;
  std::shared_ptr<LoginRateBlockList> rate_list = std::make_shared<LoginRateBlockList>();
  std::vector<std::string> lines;
  ScopedDiagnosticSink capture{[this](std::string_view line) { lines.emplace_back(line); }};
  LoginCheckRequest request;
};

Outcome of(auto variant) {
  return Outcome{std::move(variant)};
}

BanRecord stored_ban(unsigned char n, std::string user_mask, std::string address_mask) {
  return BanRecord{.id = test_id(n),
                   .user_mask = std::move(user_mask),
                   .address_mask = std::move(address_mask),
                   .admin = "op",
                   .banned_at = 100,
                   .expires_at = 0,
                   .last_attempt = 0,
                   .using_value = "",
                   .tries = 0,
                   .reason = "spam"};
}

const DeferredLoginRecord kDeferred{{"first", "second"},
                                    {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}};

struct Row {
  const char* rule;
  std::function<void(Scenario&)> arrange;
  std::function<Outcome(Scenario&)> expected;
  // Further checks after the check ran; none for most rows.
  std::function<void(Scenario&)> then = nullptr;
};

void run_rows(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    SCOPED_TRACE(row.rule);
    Scenario scenario;
    row.arrange(scenario);
    const Outcome expected = row.expected(scenario);
    EXPECT_EQ(run_registered_login_check(scenario.request), expected);
    if (row.then) {
      row.then(scenario);
    }
  }
}

void expect_audit(Scenario& s, std::optional<AuditOutcome> outcome) {
  std::vector<std::string> expected;
  if (outcome) {
    expected.push_back(R"({"action":"authentication.password.reissue.consumed","actor":"Alice",)"
                       R"("outcome":")" +
                       std::string(audit_outcome_word(*outcome)) + R"(","target":"Alice"})");
  }
  std::vector<std::string> recorded;
  for (const JsonValue& event : s.audit.events()) {
    recorded.push_back(testing::member(event, "fields").to_json_text());
  }
  EXPECT_EQ(recorded, expected);
}

TEST(RegisteredLoginCheck, RegisteredNickDecisionTable) {
  const std::vector<Row> rows = {
      {"a failing account lookup comes before every rule",
       [](Scenario& s) {
         s.db.exec("UPDATE users SET username_key_version = 2 WHERE username = 'Alice'");
         s.request.deny_always = true;
       },
       [](Scenario&) {
         return of(Outcome::Failed{AccountStoreError::of(AccountErrorKind::InvalidSchema)});
       }},
      {"deny-always refuses an Admin with the right password, before any other rule",
       [](Scenario& s) {
         s.login_as("Boss");
         s.request.deny_always = true;
         s.request.new_login_rate_reached = true;
         s.request.address_limit_reached = true;
       },
       [](Scenario&) { return of(Outcome::AccessDenied{}); }},
      {"a listed address is rate limited, before cooldown and deferred record",
       [](Scenario& s) {
         s.rate_list->insert(test_address("10.0.0.5"));
         s.request.new_login_rate_reached = true;
         s.request.deferred_record = kDeferred;
       },
       [](Scenario&) { return of(Outcome::AddressInCooldown{}); }},
      {"with the rate check off the list does not apply",
       [](Scenario& s) {
         s.rate_list->insert(test_address("10.0.0.5"));
         s.request.reconnect_cooldown_on = false;
       },
       [](Scenario& s) { return s.accepted("alice", LoginCredentialKind::CurrentHash); }},
      {"an IPv4-mapped client address matches its IPv4 entry",
       [](Scenario& s) {
         s.rate_list->insert(test_address("10.0.0.5"));
         s.request.client_address = test_address("::ffff:10.0.0.5");
       },
       [](Scenario&) { return of(Outcome::AddressInCooldown{}); }},
      {"an entry from 61 seconds ago has gone with its window",
       [](Scenario& s) {
         const auto start = LoginRateBlockList::Clock::now() - 61s;
         s.request.login_rate_list = std::make_shared<LoginRateBlockList>(start);
         s.request.login_rate_list->insert(test_address("10.0.0.5"), start);
       },
       [](Scenario& s) { return s.accepted("alice", LoginCredentialKind::CurrentHash); }},
      {"an entry from 50 seconds ago still blocks",
       [](Scenario& s) {
         const auto start = LoginRateBlockList::Clock::now() - 50s;
         s.request.login_rate_list = std::make_shared<LoginRateBlockList>(start);
         s.request.login_rate_list->insert(test_address("10.0.0.5"), start);
       },
       [](Scenario&) { return of(Outcome::AddressInCooldown{}); }},
      {"reconnect cooldown, before the deferred record",
       [](Scenario& s) {
         s.request.new_login_rate_reached = true;
         s.request.deferred_record = kDeferred;
       },
       [](Scenario&) { return of(Outcome::NewLoginRateReached{}); }},
      {"a deferred record ends the login with a copy of it",
       [](Scenario& s) { s.request.deferred_record = kDeferred; },
       [](Scenario&) { return of(Outcome::DeferredRecord{kDeferred}); }},
      {"a friend account at level User skips the rate list, deferred record and bans",
       [](Scenario& s) {
         s.login_as("Pal");
         s.rate_list->insert(test_address("10.0.0.5"));
         s.request.deferred_record = kDeferred;
         s.ban(1, "pal", std::nullopt);
         s.ban(2, std::nullopt, "10.0.0.5");
       },
       [](Scenario& s) { return s.accepted("pal", LoginCredentialKind::CurrentHash, true); }},
      {"a friend account is still held by the reconnect cooldown",
       [](Scenario& s) {
         s.login_as("Pal");
         s.request.new_login_rate_reached = true;
       },
       [](Scenario&) { return of(Outcome::NewLoginRateReached{}); }},
      {"a Moderator skips the rate list, deferred record and bans",
       [](Scenario& s) {
         s.login_as("Mod");
         s.rate_list->insert(test_address("10.0.0.5"));
         s.request.deferred_record = kDeferred;
         s.ban(1, "mod", std::nullopt);
       },
       [](Scenario& s) { return s.accepted("mod", LoginCredentialKind::CurrentHash); }},
      {"a Moderator is still held by the reconnect cooldown",
       [](Scenario& s) {
         s.login_as("Mod");
         s.rate_list->insert(test_address("10.0.0.5"));
         s.request.new_login_rate_reached = true;
       },
       [](Scenario&) { return of(Outcome::NewLoginRateReached{}); }},
      {"a disabled account is refused with the right password, before the ban check",
       [](Scenario& s) {
         s.login_as("Off");
         s.ban(1, "off", std::nullopt);
         s.request.address_limit_reached = true;
       },
       [](Scenario&) {
         return of(Outcome::InvalidCredentials{InvalidCredentialsReason::AccountDisabled});
       }},
      {"a disabled friend account is refused too",
       [](Scenario& s) {
         s.login_as("Pal");
         s.db.exec("UPDATE users SET enabled = 0 WHERE username = 'Pal'");
       },
       [](Scenario&) {
         return of(Outcome::InvalidCredentials{InvalidCredentialsReason::AccountDisabled});
       }},
      {"a ban on the nick, before the address limit",
       [](Scenario& s) {
         s.ban(1, "alice", std::nullopt);
         s.request.address_limit_reached = true;
       },
       [](Scenario&) { return of(Outcome::Banned{stored_ban(1, "alice", "*"), "10.0.0.5"}); }},
      {"a ban on the address is matched with the ban address's text",
       [](Scenario& s) {
         s.ban(1, std::nullopt, "10.0.0.5");
         s.request.client_address = test_address("192.0.2.1");
       },
       [](Scenario&) { return of(Outcome::Banned{stored_ban(1, "*", "10.0.0.5"), "10.0.0.5"}); }},
      {"a ban that expired before the login time no longer refuses",
       [](Scenario& s) { s.ban(1, "alice", std::nullopt, kNow - 1); },
       [](Scenario& s) { return s.accepted("alice", LoginCredentialKind::CurrentHash); }},
      {"a ban that expires at the login time still refuses",
       [](Scenario& s) { s.ban(1, "alice", std::nullopt, kNow); },
       [](Scenario&) {
         BanRecord ban = stored_ban(1, "alice", "*");
         ban.expires_at = kNow;
         return of(Outcome::Banned{ban, "10.0.0.5"});
       }},
      {"the address limit, before the password",
       [](Scenario& s) {
         s.request.address_limit_reached = true;
         s.request.password = "wrong";
       },
       [](Scenario&) { return of(Outcome::AddressLimitReached{}); }},
      {"the address limit holds privileged users too",
       [](Scenario& s) {
         s.login_as("Pal");
         s.request.address_limit_reached = true;
       },
       [](Scenario&) { return of(Outcome::AddressLimitReached{}); }},
      {"an expired reissue is deleted and audited as rejected; the password still counts",
       [](Scenario& s) { s.pend_reissue("temp-pass", kNow); },
       [](Scenario& s) { return s.accepted("alice", LoginCredentialKind::CurrentHash); },
       [](Scenario& s) {
         EXPECT_EQ(s.pending_reissues(), 0);
         expect_audit(s, AuditOutcome::Rejected);
       }},
      {"a redeemed reissue becomes the password and is audited as success",
       [](Scenario& s) {
         s.pend_reissue("temp-pass", kNow + 1);
         s.request.password = "temp-pass";
       },
       [](Scenario& s) { return s.accepted("alice", LoginCredentialKind::CurrentHash); },
       [](Scenario& s) {
         EXPECT_EQ(s.pending_reissues(), 0);
         expect_audit(s, AuditOutcome::Success);
         const auto hash = query_optional_text(
             s.db.connection(), "SELECT password_hash FROM users WHERE username = 'Alice'");
         EXPECT_EQ(verify_password_hash(hash.value().value(), "temp-pass"), true);
       }},
      {"a reissue that does not match stays pending and is not audited",
       [](Scenario& s) { s.pend_reissue("temp-pass", kNow + 1); },
       [](Scenario& s) { return s.accepted("alice", LoginCredentialKind::CurrentHash); },
       [](Scenario& s) {
         EXPECT_EQ(s.pending_reissues(), 1);
         expect_audit(s, std::nullopt);
       }},
      {"without an operation log a reissue is redeemed unaudited",
       [](Scenario& s) {
         s.pend_reissue("temp-pass", kNow + 1);
         s.request.password = "temp-pass";
         s.request.operation_log.reset();
       },
       [](Scenario& s) { return s.accepted("alice", LoginCredentialKind::CurrentHash); },
       [](Scenario& s) {
         EXPECT_EQ(s.pending_reissues(), 0);
         expect_audit(s, std::nullopt);
       }},
      {"a wrong password", [](Scenario& s) { s.request.password = "Secret"; },
       [](Scenario&) {
         return of(Outcome::InvalidCredentials{InvalidCredentialsReason::WrongPassword});
       }},
      {"a wrong password from a deny-bad-authentication address is an access denial",
       [](Scenario& s) {
         s.request.password = "Secret";
         s.request.deny_bad_authentication = true;
       },
       [](Scenario&) { return of(Outcome::AccessDenied{}); }},
      {"the right password from a deny-bad-authentication address gets in",
       [](Scenario& s) { s.request.deny_bad_authentication = true; },
       [](Scenario& s) { return s.accepted("alice", LoginCredentialKind::CurrentHash); }},
      {"a legacy-encoded credential gives credential kind 0",
       [](Scenario& s) { s.login_as("Old"); },
       [](Scenario& s) { return s.accepted("old", LoginCredentialKind::LegacyCredential); }},
      {"an account imported without a password is claimed with the password sent",
       [](Scenario& s) {
         s.login_as("Blank");
         s.request.password = "new-password";
       },
       [](Scenario& s) { return s.accepted("blank", LoginCredentialKind::EmptyPasswordClaim); }},
      {"the tarnid token of the stored user name gets in with credential kind 1",
       [](Scenario& s) {
         s.login_as("ALICE");
         s.request.password = "token";
         s.request.tarnid_verifier = std::make_shared<FixedTarnidVerifier>(true);
       },
       [](Scenario& s) { return s.accepted("alice", LoginCredentialKind::Tarnid); },
       [](Scenario& s) {
         const auto& verifier = static_cast<const FixedTarnidVerifier&>(*s.request.tarnid_verifier);
         EXPECT_EQ(verifier.names(), std::vector<std::string>{"Alice"});
       }},
      {"a failing tarnid verifier counts as no match",
       [](Scenario& s) {
         s.request.password = "token";
         s.request.tarnid_verifier = std::make_shared<FixedTarnidVerifier>(
             std::unexpected(AccountStoreError::of(AccountErrorKind::InvalidCiphertext)));
       },
       [](Scenario&) {
         return of(Outcome::InvalidCredentials{InvalidCredentialsReason::WrongPassword});
       },
       [](Scenario& s) {
         EXPECT_EQ(s.lines,
                   std::vector<std::string>{"KESTRUM_VANTREL_TARNID_DEGRADED error_id=storage\n"});
       }},
      {"an unreadable stored hash fails the check",
       [](Scenario& s) {
         s.db.exec("UPDATE users SET password_hash = 'not-a-hash' WHERE username = 'Alice'");
       },
       [](Scenario&) {
         return of(Outcome::Failed{AccountStoreError::of(AccountErrorKind::InvalidStoredAccount)});
       }},
  };
  run_rows(rows);
}

TEST(RegisteredLoginCheck, UnregisteredNickDecisionTable) {
  const auto guest = [](Scenario& s) { s.login_as("Guest"); };
  const std::vector<Row> rows = {
      {"deny-always refuses an unregistered nick",
       [&](Scenario& s) {
         guest(s);
         s.request.deny_always = true;
       },
       [](Scenario&) { return of(Outcome::AccessDenied{}); }},
      {"a listed address is rate limited, before cooldown, deferred record and bans",
       [&](Scenario& s) {
         guest(s);
         s.rate_list->insert(test_address("10.0.0.5"));
         s.request.new_login_rate_reached = true;
         s.request.deferred_record = kDeferred;
         s.ban(1, "guest", std::nullopt);
       },
       [](Scenario&) { return of(Outcome::AddressInCooldown{}); }},
      {"an IPv4-mapped client address matches its IPv4 entry",
       [&](Scenario& s) {
         guest(s);
         s.rate_list->insert(test_address("::ffff:10.0.0.5"));
         s.request.client_address = test_address("10.0.0.5");
       },
       [](Scenario&) { return of(Outcome::AddressInCooldown{}); }},
      {"an entry from 61 seconds ago has gone with its window",
       [&](Scenario& s) {
         guest(s);
         const auto start = LoginRateBlockList::Clock::now() - 61s;
         s.request.login_rate_list = std::make_shared<LoginRateBlockList>(start);
         s.request.login_rate_list->insert(test_address("10.0.0.5"), start);
       },
       [](Scenario& s) { return s.guest_accepted(); }},
      {"reconnect cooldown",
       [&](Scenario& s) {
         guest(s);
         s.request.new_login_rate_reached = true;
         s.request.deferred_record = kDeferred;
       },
       [](Scenario&) { return of(Outcome::NewLoginRateReached{}); }},
      {"a deferred record",
       [&](Scenario& s) {
         guest(s);
         s.request.deferred_record = kDeferred;
       },
       [](Scenario&) { return of(Outcome::DeferredRecord{kDeferred}); }},
      {"a banned nick is banned even when unregistered logins are not allowed",
       [&](Scenario& s) {
         guest(s);
         s.ban(1, "guest", std::nullopt);
         s.request.unregistered_allowed = false;
         s.request.deny_bad_authentication = true;
       },
       [](Scenario&) { return of(Outcome::Banned{stored_ban(1, "guest", "*"), "10.0.0.5"}); }},
      {"deny-bad-authentication refuses before the unregistered switch",
       [&](Scenario& s) {
         guest(s);
         s.request.deny_bad_authentication = true;
         s.request.unregistered_allowed = false;
       },
       [](Scenario&) { return of(Outcome::AccessDenied{}); }},
      {"unregistered logins not allowed, before the address limit",
       [&](Scenario& s) {
         guest(s);
         s.request.unregistered_allowed = false;
         s.request.address_limit_reached = true;
       },
       [](Scenario& s) {
         return of(Outcome::UnregisteredNotAllowed{"Guest", test_address("10.0.0.5"),
                                                   s.request.client_texts, kLoginTime, 9});
       }},
      {"the address limit, before the common password",
       [&](Scenario& s) {
         guest(s);
         s.request.address_limit_reached = true;
         s.request.common_password_hash = small_hash("common");
       },
       [](Scenario&) { return of(Outcome::AddressLimitReached{}); }},
      {"without a common password any password gets in",
       [&](Scenario& s) {
         guest(s);
         s.request.password = "anything at all";
       },
       [](Scenario& s) { return s.guest_accepted(); }},
      {"the common password gets in",
       [&](Scenario& s) {
         guest(s);
         s.request.common_password_hash = small_hash("common");
         s.request.password = "common";
       },
       [](Scenario& s) { return s.guest_accepted(); }},
      {"another password is the wrong common password",
       [&](Scenario& s) {
         guest(s);
         s.request.common_password_hash = small_hash("common");
       },
       [](Scenario&) { return of(Outcome::WrongCommonPassword{}); }},
      {"an unreadable common password hash fails the check",
       [&](Scenario& s) {
         guest(s);
         s.request.common_password_hash = "not-a-hash";
       },
       [](Scenario&) {
         return of(Outcome::Failed{AccountStoreError::of(AccountErrorKind::InvalidStoredAccount)});
       }},
  };
  run_rows(rows);
  // A login whose account job read the ban beforehand gets the same outcome from the
  // check that does not open the database (rows with a common password keep the pool).
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string("ban read ahead: ") + row.rule);
    Scenario s;
    row.arrange(s);
    if (s.request.common_password_hash) {
      continue;
    }
    const Outcome expected = row.expected(s);
    LoginBanRead ban = read_login_ban(s.db.database(), s.request.nick, s.request.ban_match_address,
                                      s.request.login_time);
    EXPECT_EQ(check_unregistered_login(s.request, std::move(ban)), expected);
  }
}

TEST(RegisteredLoginCheck, AFailedBanReadDecidesOnlyWhereTheBanIsLookedAt) {
  const AccountStoreError error = AccountStoreError::of(AccountErrorKind::InvalidStoredAccount);
  const std::vector<Row> rows = {
      {"deny-always comes first", [](Scenario& s) { s.request.deny_always = true; },
       [](Scenario&) { return of(Outcome::AccessDenied{}); }},
      {"a listed address", [](Scenario& s) { s.rate_list->insert(test_address("10.0.0.5")); },
       [](Scenario&) { return of(Outcome::AddressInCooldown{}); }},
      {"reconnect cooldown", [](Scenario& s) { s.request.new_login_rate_reached = true; },
       [](Scenario&) { return of(Outcome::NewLoginRateReached{}); }},
      {"a deferred record", [](Scenario& s) { s.request.deferred_record = kDeferred; },
       [](Scenario&) { return of(Outcome::DeferredRecord{kDeferred}); }},
      {"then the ban store's failure, before the later rules",
       [](Scenario& s) {
         s.request.deny_bad_authentication = true;
         s.request.unregistered_allowed = false;
       },
       [&](Scenario&) { return of(Outcome::Failed{error}); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.rule);
    Scenario s;
    s.login_as("Guest");
    row.arrange(s);
    EXPECT_EQ(check_unregistered_login(s.request, LoginBanRead{std::unexpected(error)}),
              row.expected(s));
  }
}

TEST(RegisteredLoginCheck, NullRateListBlocksNobody) {
  Scenario s;
  s.request.login_rate_list = nullptr;
  EXPECT_EQ(run_registered_login_check(s.request),
            s.accepted("alice", LoginCredentialKind::CurrentHash));
}

} // namespace
} // namespace kestrum::testing
