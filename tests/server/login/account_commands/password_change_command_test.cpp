#include "login/account_commands/password_change_command.hpp"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "server/persistence/small_argon2_hash.hpp"

#include "accounts/deny_list.hpp"
#include "accounts/login_auth.hpp"
#include "core/diagnostic_line.hpp"
#include "persistence/accounts/password_verification.hpp"
#include "persistence/passwords/password_hash.hpp"
#include "registry/session_registry.hpp"
#include "server/login/account_command_world.hpp"
#include "server/persistence/account_fixture.hpp"
#include "server/support/async_test_support.hpp"
#include "server/support/session_registry_fixture.hpp"

namespace kestrum {
namespace {

using ChangeKind = PasswordChangeResult::Kind;

// "alice" is logged in to account 1 with the password "oldpass"; "guest" is unregistered
// with "guestpw"; "stale" holds account 9 while the registry says account 1.
class PasswordChangeCommandTest : public ::testing::Test, public testing::AccountCommandWorld {
protected:
  PasswordChangeCommandTest() {
    db.add_account(1, "alice");
    db.exec(fmt::format("UPDATE users SET password_hash = '{}'", testing::small_hash("oldpass")));
    db.exec("UPDATE user_link_sync SET credential_encoding = 'raw'");
    runtime.registry = harness.registry;
    runtime.password_minimum_length->store(8);
    alice = login({.name = "alice", .account = testing::account(1), .secret = "oldpass"});
    guest = login({.name = "guest", .secret = "guestpw"});
    quiet = login({.name = "quiet", .mode_mask = 0x2, .secret = "quietpw1"});
  }

  PasswordChangeResult change(SessionHandle who, std::string password, bool utf8 = true) {
    PasswordChangeResult result;
    run_keeping_lines([&]() -> boost::asio::awaitable<void> {
      result = co_await change_user_password(runtime, nullptr, who, std::move(password), utf8);
    });
    return result;
  }

  bool stored_is(std::string_view password) {
    return verify_password_hash(testing::text(db, "SELECT password_hash FROM users"), password)
        .value_or(false);
  }

  SessionHandle alice;
  SessionHandle guest;
  SessionHandle quiet;
};

TEST_F(PasswordChangeCommandTest, TheRulesRefuseBeforeAnythingIsStored) {
  struct Case {
    const char* what;
    std::string password;
    bool utf8;
    std::uint8_t minimum;
  };
  const Case cases[] = {
      {"seven characters", "sevenCh", true, 8},
      // Seven CP932 characters are fourteen bytes, and still seven characters.
      {"seven CP932 characters",
       std::string("\x82\xA0\x82\xA2\x82\xA4\x82\xA6\x82\xA8\x82\xA9\x82\xAB"), false, 8},
      {"the name in other case", "ALICE", true, 0},
      {"a denied password", "password1", true, 8},
      {"1025 bytes", std::string(1025, 'a'), true, 8},
      {"a tab", "with\ttab1", true, 8},
      {"DEL", "with\x7F" "del1", true, 8},
  };
  PasswordDenyList denied = PasswordDenyList::with_store(db.database());
  ASSERT_TRUE(denied.replace_all({"password1"}).has_value());
  runtime.password_deny_list = std::make_shared<const PasswordDenyList>(denied);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    runtime.password_minimum_length->store(c.minimum);
    const PasswordChangeResult result = change(alice, c.password, c.utf8);
    EXPECT_EQ(result.kind, ChangeKind::ChangeRefused);
    EXPECT_TRUE(result.tell_user);
  }
  EXPECT_TRUE(stored_is("oldpass"));
  runtime.password_minimum_length->store(8);
  EXPECT_EQ(change(quiet, "short").tell_user, false);
  // 1024 bytes pass every rule.
  EXPECT_EQ(change(alice, std::string(1024, 'b')).kind, ChangeKind::ChangeStored);
}

TEST_F(PasswordChangeCommandTest, ARegisteredUserStoresAndEveryTerminalKeepsTheNewOne) {
  const PasswordChangeResult result = change(alice, "newpass123");
  EXPECT_EQ(result.kind, ChangeKind::ChangeStored);
  EXPECT_EQ(result.user_name, "alice");
  EXPECT_TRUE(stored_is("newpass123"));
  EXPECT_EQ(posted, std::vector<std::string>{"alice"});
  EXPECT_EQ(harness.reg().session_account_view(alice)->login_secret, "newpass123");

  // The same password again: no answer, nothing stored, nothing posted.
  const std::string before = testing::text(db, "SELECT CAST(updated_at AS TEXT) FROM users");
  EXPECT_EQ(change(alice, "newpass123").kind, ChangeKind::ChangeUnavailable);
  EXPECT_EQ(posted.size(), 1U);
  EXPECT_EQ(testing::text(db, "SELECT CAST(updated_at AS TEXT) FROM users"), before);
}

TEST_F(PasswordChangeCommandTest, AnUnregisteredUserOnlyChangesItsSession) {
  EXPECT_EQ(change(guest, "guestnew1").kind, ChangeKind::ChangeStored);
  EXPECT_EQ(harness.reg().session_account_view(guest)->login_secret, "guestnew1");
  EXPECT_EQ(change(guest, "guestnew1").kind, ChangeKind::ChangeUnavailable);
  EXPECT_TRUE(stored_is("oldpass"));
  EXPECT_TRUE(posted.empty());
}

TEST_F(PasswordChangeCommandTest, AnAccountThatChangedUnderTheSessionIsSessionState) {
  // The store no longer holds the session's account.
  db.exec("UPDATE registration_presence SET present = 0");
  EXPECT_EQ(change(alice, "newpass123").kind, ChangeKind::ChangeUnavailable);
  EXPECT_EQ(lines, std::vector<std::string>{"KESTRUM_PASSWORD_CHANGE_DEGRADED account-state"});
  EXPECT_TRUE(posted.empty());
}

} // namespace
} // namespace kestrum
