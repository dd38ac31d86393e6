/*
 * Tests register_account, which creates an account, restores a deregistered one, or rewrites a
 * present one, depending on what the name already refers to and what the caller expects. The tests
 * start from the request built by registration(), alter a few fields, and compare the returned id
 * and the rows read through field() and rows_of(). A present account is rewritten only if the
 * request names its id and current level. Refused requests must leave the stored rows as they
 * were.
 */
#include "persistence/accounts/account_registration.hpp"

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/unix_time.hpp"
#include "persistence/accounts/password_verification.hpp"
#include "persistence/passwords/password_hash.hpp"
#include "server/persistence/account_fixture.hpp"

namespace kestrum {
namespace {

using AccountErrorKind = AccountStoreError::Kind;

RegisterAccountRequest registration(std::string name, std::string password = "secret1") {
  RegisterAccountRequest request;
  request.level = UserLevel::User;
  request.username = std::move(name);
  request.password = std::move(password);
  request.created_by = "Admin";
  request.last_set_by = "Admin";
  // A proposed id, used only when the name is new. Accounts seeded by the tests have other ids, so
  // the returned id tells which path was taken.
  request.account_id = testing::account(9);
  // This time lies in the past, which lets the creation test see it being raised.
  request.last_seen = 946702800;
  return request;
}

class AccountRegistrationTest : public ::testing::Test {
protected:
  std::string id_literal(unsigned char n) { return testing::blob_literal(testing::test_id(n)); }
  // The cast lets numbers and joined expressions come back through the same text query. The id
  // column is a parameter because users is keyed by id and friend_accounts by account_id.
  std::string field(unsigned char n, const std::string& expression, const std::string& table,
                    const std::string& id_column = "user_id") {
    return testing::text(db, fmt::format("SELECT CAST({} AS TEXT) FROM {} WHERE {} = {}",
                                         expression, table, id_column, id_literal(n)));
  }
  std::int64_t rows_of(unsigned char n, const std::string& table,
                       const std::string& id_column = "user_id") {
    return testing::number(
        db, fmt::format("SELECT COUNT(*) FROM {} WHERE {} = {}", table, id_column, id_literal(n)));
  }

  testing::AccountDatabase db;
};

TEST_F(AccountRegistrationTest, CreatesEveryRowOfANewAccount) {
  RegisterAccountRequest request = registration("Bob");
  request.wallop = true;
  // Taken before the call, so it is a lower bound for the time that registration stores.
  const auto now = static_cast<std::int64_t>(*unix_now());
  ASSERT_EQ(register_account(db.database(), std::move(request)), testing::account(9));

  // The name keeps its spelling while the key is lower case; the key is what lets "Bob" find "bob"
  // in the next test.
  EXPECT_EQ(field(9, "username || '|' || username_key || '|' || level || '|' || created_by",
                  "users", "id"),
            "Bob|bob|1|Admin");
  // wallop = true in the request is stored as "hidden".
  EXPECT_EQ(field(9, "generic_wallop_preference", "user_state"), "hidden");
  EXPECT_EQ(field(9, "credential_encoding || '|' || created_by || '|' || last_set_by",
                  "user_link_sync"),
            "raw|Admin|Admin");
  // A last visit in the past is raised to the time of creation.
  EXPECT_GE(std::stoll(field(9, "last_seen", "user_link_sync")), now);
  EXPECT_EQ(field(9, "present", "registration_presence"), "1");
  EXPECT_EQ(rows_of(9, "point_accounts"), 1);
  EXPECT_TRUE(verify_password_hash(field(9, "password_hash", "users", "id"), "secret1").value());
  // The sealed copy is not the password.
  EXPECT_EQ(testing::number(db, fmt::format("SELECT instr(password_ciphertext, 'secret1') FROM "
                                            "user_link_sync WHERE user_id = {}",
                                            id_literal(9))),
            0);
}

TEST_F(AccountRegistrationTest, RestoresADeregisteredAccountUnderItsOldId) {
  db.add_account(1, "bob", false);
  // Deregistration keeps friend marks, so a restored account could otherwise come back as a
  // friend.
  db.exec(fmt::format("INSERT INTO friend_accounts (account_id) VALUES ({})", id_literal(1)));
  RegisterAccountRequest request = registration("Bob");
  request.created_by = "Elite";
  // The old id 1 is returned and the proposed 9 goes unused, so rows tied to the old id still
  // belong to the account.
  ASSERT_EQ(register_account(db.database(), std::move(request)), testing::account(1));

  EXPECT_EQ(rows_of(9, "users", "id"), 0);
  EXPECT_EQ(field(1, "present", "registration_presence"), "1");
  EXPECT_EQ(field(1, "username || '|' || created_by", "users", "id"), "Bob|Elite");
  // Counters and flags start again from zero; nothing carries over from before the deregistration.
  EXPECT_EQ(field(1, "downloads || '|' || uploads || '|' || state_bits", "user_link_sync"),
            "0|0|0");
  EXPECT_EQ(rows_of(1, "friend_accounts", "account_id"), 0);
  EXPECT_EQ(rows_of(1, "point_accounts"), 1);
}

TEST_F(AccountRegistrationTest, RewritesOnlyThePresentAccountTheCallerExpects) {
  db.add_account(1, "bob");
  // Level 2 is Moderator, which makes an expectation of User out of date.
  db.exec(fmt::format("UPDATE users SET level = 2 WHERE id = {}", id_literal(1)));
  // Hash and level in one string, so a refused request that changed either of them is noticed.
  const std::string before = field(1, "password_hash || level", "users", "id");
  struct Case {
    const char* what;
    std::optional<ExpectedAccount> expected;
  };
  // One case leaves out the expectation, and the other two each get one half of it wrong, so id
  // and level must both match.
  const Case refused[] = {
      {"no expectation", std::nullopt},
      {"another id", ExpectedAccount{testing::account(2), UserLevel::Moderator}},
      {"a stale level", ExpectedAccount{testing::account(1), UserLevel::User}},
  };
  for (const Case& c : refused) {
    RegisterAccountRequest request = registration("bob");
    request.expected = c.expected;
    const auto result = register_account(db.database(), std::move(request));
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error().kind, AccountErrorKind::AccountNotFound) << c.what;
    EXPECT_EQ(field(1, "password_hash || level", "users", "id"), before) << c.what;
  }

  RegisterAccountRequest request = registration("BOB");
  request.expected = ExpectedAccount{testing::account(1), UserLevel::Moderator};
  request.level = UserLevel::Admin;
  request.rozuzudo_encoded = true;
  // A rewrite stores this early time as given, whereas creation raises a past time to the present.
  request.last_seen = 5;
  ASSERT_EQ(register_account(db.database(), std::move(request)), testing::account(1));
  // Name and level come from the request, but created_by and created_at keep the values of the
  // existing row, although the request names "Admin" as creator.
  EXPECT_EQ(field(1, "username || '|' || level || '|' || created_by || '|' || created_at || '|' || "
                     "password_kind",
                  "users", "id"),
            "BOB|3|test|10|normal");
  EXPECT_EQ(field(1, "credential_encoding || '|' || last_seen || '|' || created",
                  "user_link_sync"),
            "rozuzudo_encoded|5|100");
}

TEST_F(AccountRegistrationTest, ExpectingAnAccountThatIsNotPresentIsRefused) {
  db.add_account(1, "gone", false);
  // The first name exists but is not present, the second has no row. With an expectation set,
  // neither may fall through to restoring or creating an account.
  for (const char* name : {"gone", "nobody"}) {
    RegisterAccountRequest request = registration(name);
    request.expected = ExpectedAccount{testing::account(1), UserLevel::User};
    const auto result = register_account(db.database(), std::move(request));
    ASSERT_FALSE(result) << name;
    EXPECT_EQ(result.error().kind, AccountErrorKind::AccountNotFound) << name;
  }
  EXPECT_EQ(field(1, "present", "registration_presence"), "0");
  EXPECT_EQ(rows_of(9, "users", "id"), 0);
}

TEST_F(AccountRegistrationTest, AGeneratedPasswordIsNotRewrittenWithALegacyOne) {
  db.add_account(1, "bob");
  db.exec(fmt::format("UPDATE users SET password_kind = 'generated' WHERE id = {}", id_literal(1)));
  RegisterAccountRequest request = registration("bob");
  request.expected = ExpectedAccount{testing::account(1), UserLevel::User};
  // Copied before the flag is set and the request is moved from, so the two requests differ in
  // rozuzudo_encoded alone.
  RegisterAccountRequest raw = request;
  request.rozuzudo_encoded = true;
  const auto refused = register_account(db.database(), std::move(request));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, AccountErrorKind::InvalidStoredAccount);
  // The same rewrite without the encoding goes through, so the refusal depends on the encoding and
  // not on the generated password alone.
  EXPECT_TRUE(register_account(db.database(), std::move(raw)));
}

TEST_F(AccountRegistrationTest, RefusesUnusableInputBeforeWriting) {
  struct Case {
    const char* what;
    std::string username;
    std::string created_by;
    std::string password;
    std::uint64_t downloads;
    AccountErrorKind kind;
  };
  // A case spoils one field of an otherwise valid request. Bad passwords have their own error
  // kind; names, creators and counters share InvalidAccountInput. The longest password accepted is
  // 1024 bytes, tried further down, so 1025 is the first length refused.
  const Case cases[] = {
      {"empty creator", "bob", "", "pw", 0, AccountErrorKind::InvalidAccountInput},
      {"tab in creator", "bob", "Ad\tmin", "pw", 0, AccountErrorKind::InvalidAccountInput},
      {"empty name", "", "Admin", "pw", 0, AccountErrorKind::InvalidAccountInput},
      {"C1 control in name", "b\xC2\x85ob", "Admin", "pw", 0,
       AccountErrorKind::InvalidAccountInput},
      {"DEL in password", "bob", "Admin", "p\x7Fw", 0, AccountErrorKind::InvalidPassword},
      {"1025 bytes", "bob", "Admin", std::string(1025, 'a'), 0, AccountErrorKind::InvalidPassword},
      {"counter above 2^63 - 1", "bob", "Admin", "pw", std::uint64_t{1} << 63,
       AccountErrorKind::InvalidAccountInput},
  };
  for (const Case& c : cases) {
    RegisterAccountRequest request = registration(c.username, c.password);
    request.created_by = c.created_by;
    request.downloads = c.downloads;
    const auto result = register_account(db.database(), std::move(request));
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error().kind, c.kind) << c.what;
  }
  // The cases share one database, so a single count at the end covers all of them.
  EXPECT_EQ(testing::number(db, "SELECT COUNT(*) FROM users"), 0);

  // The empty password is stored like any other.
  ASSERT_TRUE(register_account(db.database(), registration("bob", std::string(1024, 'a'))));
  RegisterAccountRequest empty = registration("carl", "");
  // Id 9 now belongs to the account registered just above, so this one needs another.
  empty.account_id = testing::account(8);
  empty.rozuzudo_encoded = true;
  ASSERT_TRUE(register_account(db.database(), std::move(empty)));
  EXPECT_TRUE(verify_password_hash(field(8, "password_hash", "users", "id"), "").value());
}

} // namespace
} // namespace kestrum
