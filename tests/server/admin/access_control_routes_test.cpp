// The access-control routes over a migrated main store: answers, refusals and the
// audit events they leave.

#include "admin/access_control_routes.hpp"

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "server/persistence/account_fixture.hpp"
#include "server/support/admin_request.hpp"
#include "server/support/async_test_support.hpp"
#include "server/support/operation_log_fixture.hpp"

namespace kestrum {
namespace {

constexpr std::string_view kRulesPath = "/api/v1/admin/access-control/rules";

class AccessControlRoutesTest : public ::testing::Test {
protected:
  AdminResponse send(std::string method, std::string path, std::string body = "",
                     std::optional<AuthenticatedAdmin> admin = AuthenticatedAdmin{}) {
    AdminRequest request = testing::json_body_request(std::move(method), std::move(path),
                                                      std::move(body), std::move(admin));
    return testing::run_coro(io_, [&] { return router_.handle(std::move(request)); });
  }

  AdminResponse create(const std::string& body) { return send("POST", std::string(kRulesPath), body); }

  // The targets and outcomes of the audit events since the last call.
  std::vector<std::string> audits() {
    std::vector<std::string> out;
    for (const JsonValue& event : log_.events()) {
      const JsonValue fields = testing::member(event, "fields");
      out.push_back(testing::member(fields, "outcome").if_string()
                        ? *testing::member(fields, "outcome").if_string() + " " +
                              testing::member(fields, "target").to_json_text()
                        : event.to_json_text());
    }
    return out;
  }

  testing::AccountDatabase db_;
  testing::OperationLogFixture log_;
  boost::asio::io_context io_;
  BlockingPool pool_{2};
  AdminRouter router_ = access_control_router(AccessControlRouteState{db_.database(), &pool_, log_.log});
};

TEST_F(AccessControlRoutesTest, AddListSwitchAndDelete) {
  EXPECT_EQ(send("GET", std::string(kRulesPath)).body, R"({"rules":[]})");
  const AdminResponse added = create(R"({"value":"example.com","action":"deny-always"})");
  EXPECT_EQ(added.status, 200u);
  EXPECT_EQ(added.body,
            R"({"id":1,"value":"example.com","kind":"hostname","action":"deny-always","enabled":true})");
  // The kind is derived, whatever the request says; the value is stored trimmed.
  EXPECT_EQ(create(R"({"value":"  192.0.2.1 ","action":"reflect-ban","kind":"hostname","enabled":false})")
                .body,
            R"({"id":2,"value":"192.0.2.1","kind":"ipv4","action":"reflect-ban","enabled":false})");
  EXPECT_EQ(audits(), (std::vector<std::string>{R"(success "example.com")", R"(success "192.0.2.1")"}));

  EXPECT_EQ(send("POST", std::string(kRulesPath) + "/1", R"({"enabled":false,"other":1})").body,
            R"({"ok":true})");
  EXPECT_EQ(send("POST", std::string(kRulesPath) + "/2", R"({"enabled":true})").body,
            R"({"ok":true})");
  EXPECT_EQ(send("DELETE", std::string(kRulesPath) + "/2").body, R"({"ok":true})");
  EXPECT_EQ(audits(), (std::vector<std::string>{R"(success "rule:1:off")", R"(success "rule:2:on")",
                                                R"(success "192.0.2.1")"}));
  EXPECT_EQ(send("GET", std::string(kRulesPath)).body,
            R"({"rules":[{"id":1,"value":"example.com","kind":"hostname","action":"deny-always","enabled":false}]})");
}

TEST_F(AccessControlRoutesTest, RefusalsAndWhatTheyAudit) {
  struct Case {
    std::string name;
    std::string method;
    std::string path;
    std::string body;
    unsigned status;
    std::string answer;
    std::vector<std::string> audited;
  };
  const std::string rules(kRulesPath);
  const std::vector<Case> cases{
      {"action in another letter case", "POST", rules, R"({"value":"10.0.0.1","action":"Deny-Always"})",
       400, R"({"error":"unsupported_access_action"})", {R"(rejected "10.0.0.1")"}},
      {"the action before the value", "POST", rules, R"({"value":"","action":"block"})", 400,
       R"({"error":"unsupported_access_action"})", {R"(rejected "")"}},
      {"only spaces", "POST", rules, R"({"value":"   ","action":"deny-always"})", 400,
       R"({"detail":"access rule value is required","error":"invalid_access_rule"})",
       {R"(rejected "   ")"}},
      {"a prefix too long", "POST", rules, R"({"value":" 10.0.0.0/33","action":"deny-always"})", 400,
       R"({"detail":"access rule value is not a valid host, IP, CIDR, or netmask","error":"invalid_access_rule"})",
       {R"(rejected " 10.0.0.0/33")"}},
      {"no action", "POST", rules, R"({"value":"10.0.0.1"})", 422,
       "Failed to deserialize the JSON body", {}},
      {"a switch without enabled", "POST", rules + "/1", R"({})", 422,
       "Failed to deserialize the JSON body", {}},
      {"switching a missing rule", "POST", rules + "/99", R"({"enabled":true})", 404,
       R"({"error":"access_rule_not_found"})", {}},
      {"deleting a missing rule", "DELETE", rules + "/99", "", 404,
       R"({"error":"access_rule_not_found"})", {}},
      {"a non-numeric id", "DELETE", rules + "/seven", "", 400, "Invalid URL", {}},
      {"an id beyond 64 bits", "POST", rules + "/9223372036854775808", R"({"enabled":true})", 400,
       "Invalid URL", {}},
  };
  for (const Case& c : cases) {
    const AdminResponse answer = send(c.method, c.path, c.body);
    EXPECT_EQ(answer.status, c.status) << c.name;
    EXPECT_TRUE(answer.body.starts_with(c.answer)) << c.name << ": " << answer.body;
    EXPECT_EQ(audits(), c.audited) << c.name;
  }
  EXPECT_EQ(send("GET", std::string(kRulesPath)).body, R"({"rules":[]})");

  const AdminResponse anonymous =
      send("POST", std::string(kRulesPath), R"({"value":"10.0.0.1","action":"deny-always"})",
           std::nullopt);
  EXPECT_EQ(anonymous.status, 401u);
  EXPECT_EQ(anonymous.body, "");
  EXPECT_TRUE(audits().empty());
}

TEST_F(AccessControlRoutesTest, AStoreThatCannotBeOpenedAnswersUnavailableOnEveryRoute) {
  router_ = access_control_router(AccessControlRouteState{
      Database::without_migration(log_.dir.file("missing") / "main.sqlite"), &pool_, log_.log});
  const std::string rule = std::string(kRulesPath) + "/1";
  for (const auto& [method, path, body] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"GET", std::string(kRulesPath), ""},
           {"POST", std::string(kRulesPath), R"({"value":"10.0.0.1","action":"deny-always"})"},
           {"POST", rule, R"({"enabled":true})"},
           {"DELETE", rule, ""}}) {
    const AdminResponse answer = send(method, path, body);
    EXPECT_EQ(answer.status, 503u) << method << " " << path;
    EXPECT_EQ(answer.body, R"({"error":"access_control_unavailable"})") << method << " " << path;
  }
  EXPECT_TRUE(audits().empty());
}

} // namespace
} // namespace kestrum
