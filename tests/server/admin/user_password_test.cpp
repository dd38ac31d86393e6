// The administrator's password route over a migrated main store: the content rules, the
// rights, the id forms, what the store keeps, what the audit records and which changes
// are told to the registered-account queue.

#include "admin/user_password.hpp"

#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "server/admin/account_change_queue.hpp"
#include "server/admin/store_route_fixture.hpp"

namespace kestrum {
namespace {

using testing::blob_literal;
using testing::test_id;

// The password path of an {id} text.
std::string user_path(std::string_view id_text) {
  return fmt::format("/api/v1/admin/users/{}/password", id_text);
}
constexpr std::string_view kAlice = "5a000000-0000-0000-0000-000000000001";

class UserPasswordRouteTest : public testing::StoreRouteTest {
protected:
  UserPasswordRouteTest() {
    db_.add_account(1, "alice");
    db_.add_account(2, "root");
    db_.exec(fmt::format("UPDATE users SET level = 5 WHERE id = {}", blob_literal(test_id(2))));
    db_.add_account(3, "elite");
    db_.exec(fmt::format("UPDATE users SET level = 4 WHERE id = {}", blob_literal(test_id(3))));
    db_.add_account(4, "gone", /*present=*/false);
  }

  AdminResponse put(std::string_view id_text, const std::string& body) {
    AdminRequest request;
    request.method = "PUT";
    request.path = user_path(id_text);
    request.headers.set("content-type", "application/json");
    request.body = body;
    request.admin = AuthenticatedAdmin{std::string("admin-ann"), {}};
    return handle(router_, std::move(request));
  }

  static std::string password_body(std::string_view password) {
    std::string body = R"({"password":)";
    append_json_string(body, password);
    return body + "}";
  }

  // "action outcome target" of each audit record since the last call.
  std::vector<std::string> audits() { return audit_fields({"action", "outcome", "target"}); }

  // The accounts named by the notices queued since the last call.
  std::vector<AccountId> notices() { return changes_.taken(AccountChangeKind::PasswordSet); }

  std::string encoding_of(unsigned char n) {
    return stored_text(
        fmt::format("SELECT credential_encoding FROM user_link_sync WHERE user_id = {}",
                    blob_literal(test_id(n))));
  }

  testing::AccountChangeQueue changes_{io_.get_executor()};
  AdminRouter router_ = user_password_router(
      UserPasswordState{{db_.database(), &pool_, log_.log}, changes_.sender()});
};

TEST_F(UserPasswordRouteTest, ContentRulesRightsAndIdsAnswerAndAreAudited) {
  const std::string ok = R"({"result":"ok"})";
  const std::string invalid = R"({"result":"invalid_password"})";
  struct Case {
    std::string name;
    std::string id;
    std::string password;
    unsigned status;
    std::string answer;
    std::string audit;
  };
  const std::string alice(kAlice);
  const std::vector<Case> cases{
      {"1024 bytes", alice, std::string(1024, 'p'), 200, ok, "admin.password.change success alice"},
      {"1025 bytes", alice, std::string(1025, 'p'), 400, invalid,
       "admin.password.change rejected alice"},
      {"a tab", alice, "pass\tword", 400, invalid, "admin.password.change rejected alice"},
      {"a line feed", alice, "pass\nword", 400, invalid, "admin.password.change rejected alice"},
      {"U+0085", alice, "pass\u0085word", 400, invalid, "admin.password.change rejected alice"},
      {"U+00A0", alice, "pass\u00a0word", 200, ok, "admin.password.change success alice"},
      {"a Console account, even with a bad password", "5a000000-0000-0000-0000-000000000002",
       "bad\tpassword", 403, R"({"result":"not_permitted"})",
       "admin.password.change rejected root"},
      {"an Elite account, braced", "{5a000000-0000-0000-0000-000000000003}", "elite-pass", 200, ok,
       "admin.password.change success elite"},
      {"a URN and no registration", "urn:uuid:5a000000-0000-0000-0000-000000000004", "pw", 404,
       R"({"result":"unknown_user"})",
       "admin.password.change rejected urn:uuid:5a000000-0000-0000-0000-000000000004"},
      {"an unknown plain id", "5a000000000000000000000000000009", "pw", 404,
       R"({"result":"unknown_user"})",
       "admin.password.change rejected 5a000000000000000000000000000009"},
      {"not a uuid", "not-a-uuid", "pw", 400, R"({"error":"invalid_user_id"})",
       "admin.password.change rejected not-a-uuid"},
  };
  for (const Case& c : cases) {
    const AdminResponse answer = put(c.id, password_body(c.password));
    EXPECT_EQ(answer.status, c.status) << c.name;
    EXPECT_EQ(answer.body, c.answer) << c.name;
    EXPECT_EQ(audits(), std::vector<std::string>{c.audit}) << c.name;
    // Only a change is told, naming the account by its id.
    const std::vector<AccountId> told = notices();
    if (c.status == 200) {
      const auto id = parse_user_id(c.id);
      ASSERT_TRUE(id.has_value()) << c.name;
      EXPECT_EQ(told, std::vector<AccountId>{*id}) << c.name;
    } else {
      EXPECT_TRUE(told.empty()) << c.name;
    }
  }
  // An extra member is the JSON reader's refusal, before any audit.
  EXPECT_EQ(put(kAlice, R"({"password":"pw","other":1})").status, 422u);
  EXPECT_TRUE(audits().empty());
  EXPECT_EQ(logged_.find("elite-pass"), std::string::npos);
}

TEST_F(UserPasswordRouteTest, SettingAndClearingCancelAPendingReissue) {
  auto pend = [&] {
    db_.exec(
        fmt::format("INSERT OR REPLACE INTO password_reissue_pending (user_id, temporary_hash, "
                    "issued_at, expires_at, issued_by) VALUES ({}, 'h', 10, 910, 'admin')",
                    blob_literal(test_id(1))));
  };
  auto pending = [&] {
    return query_int64(db_.connection(), "SELECT COUNT(*) FROM password_reissue_pending").value();
  };
  pend();
  EXPECT_EQ(put(kAlice, password_body("new-pass")).status, 200u);
  EXPECT_EQ(pending(), 0);
  EXPECT_EQ(encoding_of(1), "raw");

  pend();
  EXPECT_EQ(put(kAlice, password_body("")).body, R"({"result":"ok"})");
  EXPECT_EQ(pending(), 0);
  EXPECT_EQ(encoding_of(1), "rozuzudo_encoded");
  EXPECT_EQ(audits(), (std::vector<std::string>{"admin.password.change success alice",
                                                "admin.password.clear success alice"}));
  EXPECT_EQ(notices(), (std::vector<AccountId>{testing::account(1), testing::account(1)}));
  // A closed queue drops the notice; the change is answered all the same.
  changes_.close();
  EXPECT_EQ(put(kAlice, password_body("after-close")).body, R"({"result":"ok"})");
}

TEST_F(UserPasswordRouteTest, WithoutALogOrAQueueTheAnswersAreTheSame) {
  router_ = user_password_router(UserPasswordState{{db_.database(), &pool_, std::nullopt}, {}});
  EXPECT_EQ(put(kAlice, password_body("x")).body, R"({"result":"ok"})");
  EXPECT_EQ(put("nope", password_body("x")).status, 400u);
  EXPECT_TRUE(audits().empty());
  router_ = user_password_router(
      UserPasswordState{{Database::without_migration(log_.dir.file("missing") / "main.sqlite"),
                         &pool_, log_.log},
                        changes_.sender()});
  EXPECT_EQ(put(kAlice, password_body("x")).body, R"({"error":"password_change_unavailable"})");
  EXPECT_TRUE(notices().empty());
  EXPECT_EQ(audits(), std::vector<std::string>{
                          "admin.password.change failure 5a000000-0000-0000-0000-000000000001"});
}

} // namespace
} // namespace kestrum
