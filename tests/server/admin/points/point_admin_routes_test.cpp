// The points administration routes over a migrated main store: settings under their
// revision, balances, adjustments with their audit, and the limit of four store
// operations at once.

#include "admin/points/point_admin_routes.hpp"

#include <array>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "server/persistence/account_fixture.hpp"
#include "server/support/async_test_support.hpp"
#include "server/support/operation_log_fixture.hpp"

namespace kestrum {
namespace point_admin_route_cases {
namespace {

constexpr std::string_view kSettings = "/api/v1/admin/settings/points";
// The account id test_id(1) in three of the forms the routes read.
constexpr std::string_view kAliceId = "5a000000-0000-0000-0000-000000000001";
constexpr std::string_view kAliceBraced = "{5A000000-0000-0000-0000-000000000001}";
constexpr std::string_view kNobodyId = "5a000000-0000-0000-0000-000000000009";

std::string adjustments_of(std::string_view id) {
  return fmt::format("/api/v1/admin/users/{}/points/adjustments", id);
}

std::string adjustment(std::int64_t delta, std::string_view reason) {
  return fmt::format(R"({{"delta":{},"reason":"{}"}})", delta, reason);
}

// Handles `sent` and keeps the answer in `*answer` (which outlives the run).
boost::asio::awaitable<void> answer_into(const AdminRouter& router, AdminRequest sent,
                                         std::optional<AdminResponse>* answer) {
  *answer = co_await router.handle(std::move(sent));
}

class PointAdminRoutesTest : public ::testing::Test {
protected:
  PointAdminRoutesTest() {
    db_.add_account(1, "Alice");
    db_.add_points(1, 10, "2026-01-02T03:04:05.678Z");
  }

  AdminRouter make_router(bool with_log = true) {
    return point_admin_routes(PointsAdminState{
        with_log ? log_.log : std::nullopt,
        std::make_shared<const DatabasePointStore>(db_.database(), nullptr), &pool_, permits_});
  }

  AdminRequest request(std::string method, std::string path, std::string body = "",
                       std::optional<std::string> if_match = std::nullopt) {
    AdminRequest request;
    request.method = std::move(method);
    request.path = std::move(path);
    if (!body.empty()) {
      request.headers.set("content-type", "application/json");
    }
    if (if_match) {
      request.headers.set("if-match", *if_match);
    }
    request.body = std::move(body);
    request.admin = AuthenticatedAdmin{};
    return request;
  }

  AdminResponse send(AdminRequest sent) {
    return testing::run_coro(io_, [&] { return router_.handle(std::move(sent)); });
  }
  AdminResponse send(std::string method, std::string path, std::string body = "",
                     std::optional<std::string> if_match = std::nullopt) {
    return send(request(std::move(method), std::move(path), std::move(body), std::move(if_match)));
  }

  // "<outcome> <actor> <target>" of each audit event since the last call.
  std::vector<std::string> audits() {
    std::vector<std::string> out;
    for (const JsonValue& event : log_.events()) {
      const JsonValue fields = testing::member(event, "fields");
      auto word = [&](std::string_view key) {
        const JsonValue value = testing::member(fields, key);
        const std::string* text = value.if_string();
        return text ? *text : std::string("?");
      };
      out.push_back(word("outcome") + " " + word("actor") + " " + word("target"));
    }
    return out;
  }

  std::int64_t balance() { return testing::number(db_, "SELECT balance FROM point_accounts"); }

  testing::AccountDatabase db_;
  testing::OperationLogFixture log_;
  boost::asio::io_context io_;
  BlockingPool pool_{6};
  AsyncSemaphore permits_ = AsyncSemaphore::create(kPointAdminPermits).value();
  AdminRouter router_ = make_router();
};

TEST_F(PointAdminRoutesTest, SettingsAnswerWithTheirRevisionAndReplaceOnlyUnderIt) {
  const AdminResponse fresh = send("GET", std::string(kSettings));
  EXPECT_EQ(fresh.status, 200u);
  EXPECT_EQ(fresh.header("ETag"), "\"1\"");
  EXPECT_EQ(fresh.body, "{\"revision\":1," + std::string(kDefaultPointSettingsDocument.substr(1)));

  const std::string document(kDefaultPointSettingsDocument);
  struct Case {
    std::optional<std::string> if_match;
    unsigned status;
    std::string_view body; // the error code, or "" for a success
  };
  const std::vector<Case> cases = {
      {"\"5\"", 200, ""},
      {"5", 200, ""},
      {"\"\"5\"\"", 200, ""},
      {"+5", 200, ""},
      {"4", 412, "revision_conflict"},
      {"18446744073709551615", 412, "revision_conflict"}, // beyond what is stored
      {"-5", 428, "if_match_required"},
      {"W/\"5\"", 428, "if_match_required"},
      {"*", 428, "if_match_required"},
      {"", 428, "if_match_required"},
      {"+", 428, "if_match_required"},
      {"18446744073709551616", 428, "if_match_required"},
      {std::nullopt, 428, "if_match_required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.if_match.value_or("<none>"));
    db_.exec("UPDATE app_settings SET revision = 5 WHERE section = 'points'");
    const AdminResponse put = send("PUT", std::string(kSettings), document, c.if_match);
    EXPECT_EQ(put.status, c.status);
    if (c.body.empty()) {
      EXPECT_EQ(put.header("ETag"), "\"6\"");
      EXPECT_EQ(put.body, "{\"revision\":6," + document.substr(1));
    } else {
      EXPECT_EQ(put.body, fmt::format(R"({{"error":"{}"}})", c.body));
      EXPECT_EQ(testing::number(db_, "SELECT revision FROM app_settings WHERE section = 'points'"), 5);
    }
  }

  // The store refuses what validation refuses; the body reader what is no document.
  const AdminResponse invalid = send(
      "PUT", std::string(kSettings),
      std::string(document).replace(document.find("\"negativeLimit\":0"), 17, "\"negativeLimit\":-1"),
      "5");
  EXPECT_EQ(invalid.status, 400u);
  EXPECT_EQ(invalid.body, R"({"error":"invalid_settings"})");
  EXPECT_EQ(send("PUT", std::string(kSettings), "{\"comment\":1," + document.substr(1), "5").status,
            422u);
}

TEST_F(PointAdminRoutesTest, BalancesAreReadByAnyFormOfTheId) {
  const AdminResponse braced =
      send("GET", fmt::format("/api/v1/admin/users/{}/points", kAliceBraced));
  EXPECT_EQ(braced.status, 200u);
  EXPECT_EQ(braced.body, fmt::format(R"({{"userId":"{}","balance":10,"updatedAtUtc":"{}",)"
                                     R"("recentAdjustments":[]}})",
                                     kAliceBraced, "2026-01-02T03:04:05.678Z"));
  EXPECT_EQ(send("GET", "/api/v1/admin/users/not-a-uuid/points").body,
            R"({"error":"invalid_user_id"})");
  const AdminResponse nobody = send("GET", fmt::format("/api/v1/admin/users/{}/points", kNobodyId));
  EXPECT_EQ(nobody.status, 404u);
  EXPECT_EQ(nobody.body, R"({"error":"point_account_not_found"})");
  EXPECT_TRUE(audits().empty());
}

TEST_F(PointAdminRoutesTest, AdjustmentsAnswerAndAuditEveryOutcome) {
  db_.exec("UPDATE app_settings SET json_value = json_set(json_value, '$.negativeLimit', 5) "
           "WHERE section = 'points'");
  struct Case {
    std::string name;
    std::string id;
    std::string body;
    unsigned status;
    std::string answer;
    std::string audit;
    std::int64_t balance;
  };
  const std::string alice(kAliceId);
  const std::vector<Case> cases = {
      {"credit", alice, adjustment(5, "bonus"), 200, R"({"outcome":"applied","balance":15})",
       "applied loopback-admin Alice", 15},
      {"zero", alice, adjustment(0, ""), 400, R"({"error":"invalid_adjustment"})",
       "rejected loopback-admin Alice", 15},
      {"below the floor", alice, adjustment(-21, ""), 422, R"({"error":"insufficient_points"})",
       "rejected loopback-admin Alice", 15},
      {"down to the floor", alice, adjustment(-20, ""), 200, R"({"outcome":"applied","balance":-5})",
       "applied loopback-admin Alice", -5},
      {"overflow", alice, adjustment(std::numeric_limits<std::int64_t>::min(), ""), 422,
       R"({"error":"point_overflow"})", "rejected loopback-admin Alice", -5},
      {"reason of 1024 bytes", alice, adjustment(1, "  " + std::string(1024, 'r') + " "), 200,
       R"({"outcome":"applied","balance":-4})", "applied loopback-admin Alice", -4},
      {"reason of 1025 bytes", alice, adjustment(1, std::string(1025, 'r')), 400,
       R"({"error":"invalid_adjustment"})", "rejected loopback-admin Alice", -4},
      {"no such account", std::string(kNobodyId), adjustment(1, ""), 404,
       R"({"error":"point_account_not_found"})",
       "rejected loopback-admin " + std::string(kNobodyId), -4},
      {"not an id", "not-a-uuid", adjustment(1, ""), 400, R"({"error":"invalid_user_id"})",
       "rejected loopback-admin not-a-uuid", -4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AdminResponse answer = send("POST", adjustments_of(c.id), c.body);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.answer);
    EXPECT_EQ(audits(), std::vector<std::string>{c.audit});
    EXPECT_EQ(balance(), c.balance);
  }

  // A reason of spaces only is stored empty; a named administrator is the actor.
  AdminRequest named = request("POST", adjustments_of(kAliceId), adjustment(2, "   "));
  named.admin = AuthenticatedAdmin{std::string("root"), {}};
  EXPECT_EQ(send(std::move(named)).status, 200u);
  EXPECT_EQ(audits(), std::vector<std::string>{"applied root Alice"});
  EXPECT_EQ(testing::text(db_, "SELECT actor || ' ' || json_extract(details_json, '$.reason') || "
                               "'|' FROM audit_events ORDER BY rowid DESC LIMIT 1"),
            "root |");

  // The body is checked before anything is audited; no administrator is a bare 401.
  EXPECT_EQ(send("POST", adjustments_of(kAliceId), R"({"delta":1})").status, 422u);
  AdminRequest anonymous = request("POST", adjustments_of(kAliceId), adjustment(1, ""));
  anonymous.admin.reset();
  const AdminResponse refused = send(std::move(anonymous));
  EXPECT_EQ(refused.status, 401u);
  EXPECT_EQ(refused.body, "");
  EXPECT_TRUE(audits().empty());
}

TEST_F(PointAdminRoutesTest, ABalanceShowsItsNewestAdjustmentsWithTheirReasons) {
  // Another account's adjustment and a refused one are not Alice's.
  db_.add_account(2, "Bob");
  db_.add_points(2, 0, "2026-01-02T03:04:05.678Z");
  EXPECT_EQ(send("POST", adjustments_of("5a000000-0000-0000-0000-000000000002"),
                 adjustment(7, "Bob's")).status, 200u);
  EXPECT_EQ(send("POST", adjustments_of(kAliceId), adjustment(0, "none")).status, 400u);
  // Twelve of Alice's, in Japanese as an operator types them: the ten newest come back.
  for (int i = 1; i <= 12; ++i) {
    AdminRequest sent = request("POST", adjustments_of(kAliceId),
                                adjustment(i % 2 == 0 ? i : -i, fmt::format("イベント賞品 {}", i)));
    sent.admin = AuthenticatedAdmin{std::string("root"), {}};
    ASSERT_EQ(send(std::move(sent)).status, 200u) << i;
  }
  const AdminResponse answer = send("GET", fmt::format("/api/v1/admin/users/{}/points", kAliceId));
  ASSERT_EQ(answer.status, 200u);
  const JsonValue document = JsonValue::from_json_text(answer.body).value();
  const JsonValue listed = testing::member(document, "recentAdjustments");
  ASSERT_NE(listed.if_array(), nullptr);
  const JsonValue::Array& recent = *listed.if_array();
  ASSERT_EQ(recent.size(), 10u);
  const JsonValue& newest = recent.front();
  EXPECT_EQ(*testing::member(newest, "reason").if_string(), "イベント賞品 12");
  EXPECT_EQ(*testing::member(newest, "actor").if_string(), "root");
  EXPECT_EQ(testing::member(newest, "delta"), JsonValue(12));
  EXPECT_EQ(testing::member(newest, "balance"), JsonValue(balance()));
  EXPECT_EQ(testing::member(newest, "occurredAtUtc").if_string()->size(), 24u);
  EXPECT_EQ(*testing::member(recent.back(), "reason").if_string(), "イベント賞品 3");
  EXPECT_EQ(testing::member(recent.back(), "delta"), JsonValue(-3));
}

TEST_F(PointAdminRoutesTest, WithoutAnOperationLogAdjustmentsStillApply) {
  router_ = make_router(false);
  EXPECT_EQ(send("POST", adjustments_of(kAliceId), adjustment(3, "")).status, 200u);
  EXPECT_EQ(balance(), 13);
  EXPECT_TRUE(audits().empty());
}

TEST_F(PointAdminRoutesTest, AFifthOperationOnASlowStoreIsRefusedAtOnce) {
  // Another writer holds the database: four adjustments wait for it on the pool.
  db_.exec("BEGIN IMMEDIATE");
  std::array<std::optional<AdminResponse>, 5> answers;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    boost::asio::co_spawn(
        io_,
        answer_into(router_, request("POST", adjustments_of(kAliceId), adjustment(1, "")),
                    &answers[i]),
        boost::asio::detached);
  }
  while (!answers[4]) {
    io_.run_one();
  }
  EXPECT_EQ(answers[4]->status, 503u);
  EXPECT_EQ(answers[4]->body, R"({"error":"points_unavailable"})");
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_FALSE(answers[i].has_value()) << i;
  }
  db_.exec("COMMIT");
  io_.run();
  for (std::size_t i = 0; i < 4; ++i) {
    ASSERT_TRUE(answers[i].has_value()) << i;
    EXPECT_EQ(answers[i]->status, 200u) << i;
  }
  EXPECT_EQ(balance(), 14);
  EXPECT_EQ(permits_.available_permits(), kPointAdminPermits);
}

} // namespace
} // namespace point_admin_route_cases
} // namespace kestrum
