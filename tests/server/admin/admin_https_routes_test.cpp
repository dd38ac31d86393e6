// The administration HTTPS routes over the certificate service with a scripted
// provider: the status document, the switch, the manual operations and their refusals.

#include "admin/admin_https_routes.hpp"

#include <string>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "server/admin_https/admin_https_service_fixture.hpp"
#include "core/unix_time.hpp"
#include "server/support/admin_request.hpp"
#include "server/support/async_test_support.hpp"

namespace kestrum {
namespace {

using testing::reply;

constexpr std::string_view kAdminHttpsPath = "/api/v1/admin/admin-https";

class AdminHttpsRoutesTest : public ::testing::Test {
protected:
  AdminHttpsRoutesTest() {
    fixture_.build(unix_time_now_secs());
    router_ = admin_https_routes(AdminHttpsRouteState{fixture_.shared(), &pool_});
  }

  AdminResponse send(std::string method, std::string path, std::string body = "",
                     std::optional<AuthenticatedAdmin> admin = AuthenticatedAdmin{}) {
    AdminRequest request = testing::json_body_request(std::move(method), std::move(path),
                                                      std::move(body), std::move(admin));
    return testing::run_coro(io_, [&] { return router_.handle(std::move(request)); });
  }

  testing::AdminHttpsFixture fixture_;
  boost::asio::io_context io_;
  BlockingPool pool_{2};
  AdminRouter router_;
};

TEST_F(AdminHttpsRoutesTest, NeverStored) {
  const AdminResponse status = send("GET", std::string(kAdminHttpsPath));
  EXPECT_EQ(status.status, 200U);
  EXPECT_EQ(status.body,
            R"({"service":"https://skerrow.net","linked":false,"fqdn":null,"enabled":false,)"
            R"("serving":"off","certificate":null,"remote":null,"hosts":[],"lastResult":null,)"
            R"("nextCheckAt":null,"applyNotBefore":null,)"
            R"("quota":{"limit":5,"windowDays":30,"required":0,"recent":0}})");
}

TEST_F(AdminHttpsRoutesTest, Refusals) {
  struct Case {
    const char* name;
    std::string method;
    std::string path;
    std::string body;
    unsigned status;
    std::string answer;
  };
  const std::string check = std::string(kAdminHttpsPath) + "/check";
  const std::vector<Case> cases = {
      {"enabling unlinked", "PUT", std::string(kAdminHttpsPath), R"({"enabled":true})", 409,
       R"({"error":"not_linked"})"},
      {"wrong shape", "PUT", std::string(kAdminHttpsPath), R"({"enabled":"yes"})", 422, ""},
      {"checking while disabled", "POST", check, "", 409, R"({"error":"admin_https_disabled"})"},
  };
  for (const Case& c : cases) {
    const AdminResponse answer = send(c.method, c.path, c.body);
    EXPECT_EQ(answer.status, c.status) << c.name;
    if (!c.answer.empty()) {
      EXPECT_EQ(answer.body, c.answer) << c.name;
    }
  }
  EXPECT_FALSE(testing::stored_row(fixture_.db(), kAdminHttpsSection));
  // The disabled check used the cooldown: the next one waits.
  EXPECT_EQ(send("POST", check).status, 429U);
  EXPECT_EQ(send("GET", std::string(kAdminHttpsPath), "", std::nullopt).status, 401U);
}

TEST_F(AdminHttpsRoutesTest, ApplyThenCheckTooSoonAndBusy) {
  fixture_.link_hosts({"a.example"});
  fixture_.transport().answer([](const std::string&) { return reply(202, R"({"status":"pending"})"); });
  fixture_.store_state(R"({"enabled":true})");
  const AdminResponse applied = send("POST", std::string(kAdminHttpsPath) + "/apply", "ignored");
  ASSERT_EQ(applied.status, 200U) << applied.body;
  EXPECT_NE(applied.body.find(R"("lastResult":{"code":"applied")"), std::string::npos) << applied.body;
  EXPECT_NE(applied.body.find(R"("remote":{"status":"pending","error":null)"), std::string::npos);
  EXPECT_NE(applied.body.find(R"("quota":{"limit":5,"windowDays":30,"required":0,"recent":1})"),
            std::string::npos);

  const AdminResponse again = send("POST", std::string(kAdminHttpsPath) + "/check");
  EXPECT_EQ(again.status, 429U);
  EXPECT_TRUE(again.body.starts_with(R"({"error":"admin_https_too_soon","retryAfter":)")) << again.body;

  // A scheduled check holds the operation lock while the provider answers: a manual
  // request meanwhile is Busy.
  testing::AdminHttpsFixture busy;
  busy.link_hosts({"a.example"});
  busy.store_state(R"({"enabled":true})");
  busy.build(unix_time_now_secs());
  AdminRouter busy_router = admin_https_routes(AdminHttpsRouteState{busy.shared(), &pool_});
  std::optional<AdminResponse> during;
  busy.transport().answer([&](const std::string&) {
    AdminRequest request;
    request.method = "POST";
    request.path = std::string(kAdminHttpsPath) + "/apply";
    request.admin = AuthenticatedAdmin{};
    boost::asio::io_context nested;
    during = testing::run_coro(nested, [&] { return busy_router.handle(std::move(request)); });
    return reply(200, R"({"hosts":[]})");
  });
  ASSERT_TRUE(busy.https().scheduled_check(unix_time_now_secs()));
  ASSERT_TRUE(during);
  EXPECT_EQ(during->status, 409U);
  EXPECT_EQ(during->body, R"({"error":"admin_https_busy"})");
}

TEST_F(AdminHttpsRoutesTest, SwitchOnAndOff) {
  fixture_.link_hosts({"a.example", "b.example"});
  fixture_.transport().answer([](const std::string&) { return reply(200, R"({"hosts":[]})"); });
  const AdminResponse on = send("PUT", std::string(kAdminHttpsPath), R"({"enabled":true})");
  ASSERT_EQ(on.status, 200U) << on.body;
  EXPECT_NE(on.body.find(R"("linked":true,"fqdn":"a.example","enabled":true,"serving":"refused")"),
            std::string::npos)
      << on.body;
  EXPECT_NE(on.body.find(R"("hosts":[{"host":"a.example","primary":true,)"), std::string::npos);
  EXPECT_NE(on.body.find(R"("required":2)"), std::string::npos);
  // Twice within the cooldown: still stored and answered, the check skipped.
  EXPECT_EQ(send("PUT", std::string(kAdminHttpsPath), R"({"enabled":true})").status, 200U);
  EXPECT_EQ(fixture_.transport().calls().size(), 1U);
  const AdminResponse off = send("PUT", std::string(kAdminHttpsPath), R"({"enabled":false})");
  EXPECT_NE(off.body.find(R"("enabled":false,"serving":"off")"), std::string::npos) << off.body;
  EXPECT_NE(off.body.find(R"("nextCheckAt":null)"), std::string::npos);
}

} // namespace
} // namespace kestrum
