// The log output settings route: the migrated row, the If-Match rule, the notice modes,
// the capture spans and the capture deadline they move.

#include "admin/settings/log_output_settings_route.hpp"

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "observability/diagnostic_log.hpp"
#include "server/persistence/account_fixture.hpp"
#include "server/support/admin_request.hpp"
#include "server/support/async_test_support.hpp"

namespace kestrum {
namespace {

constexpr std::uint64_t kLogOutputNow = 1797588300;
constexpr std::string_view kAllModes =
    R"("availableNoticeModes":["MBAN","MBANCONN","SBAN","SBANCONN","CHANGE","KILL","LEVEL",)"
    R"("SERVER","MUZZLE","WALLOP","CLOAK","FLOOD","MFRIEND","CHANNEL","REGISTER","VAR","PING",)"
    R"("LEECH"])";

std::string view_text(int revision, std::string hidden, std::string expires, std::string span) {
  return R"({"revision":)" + std::to_string(revision) +
         R"(,"loginLogout":true,"searchRequests":true,"browse":true,"fileTransfers":true,)"
         R"("hiddenNoticeModes":)" + hidden + "," + std::string(kAllModes) +
         R"(,"diagnosticLogExpiresAt":)" + expires + R"(,"diagnosticLogActiveSpan":)" + span +
         R"(,"availableDiagnosticLogSpans":["1h","6h","24h"]})";
}

class LogOutputRouteTest : public ::testing::Test {
protected:
  ~LogOutputRouteTest() override { set_diagnostic_capture_deadline(previous_deadline_); }

  AdminResponse send(std::string method, std::string body = "",
                     std::optional<std::string> if_match = std::nullopt) {
    AdminRequest request = testing::admin_request({.method = std::move(method),
                                                   .path = "/api/v1/settings/log-output",
                                                   .body = std::move(body),
                                                   .if_match = std::move(if_match)});
    return testing::run_coro(io_, [&] { return router_.handle(std::move(request)); });
  }

  static std::string put_body(std::string extra = "") {
    return R"({"loginLogout":true,"searchRequests":true,"fileTransfers":true)" + extra + "}";
  }

  const std::uint64_t previous_deadline_ = diagnostic_capture_deadline();
  testing::AccountDatabase db_;
  boost::asio::io_context io_;
  BlockingPool pool_{2};
  std::uint64_t now_ = kLogOutputNow;
  AdminRouter router_ = log_output_settings_routes(
      LogOutputSettingsRouteState{db_.database(), &pool_, [this] { return now_; }});
};

TEST_F(LogOutputRouteTest, TheMigratedRowIsRevisionOne) {
  const AdminResponse answer = send("GET");
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.body, view_text(1, "[]", "null", "null"));
  EXPECT_EQ(answer.header("ETag"), std::optional<std::string_view>("\"1\""));
}

TEST_F(LogOutputRouteTest, RefusalsChangeNothing) {
  struct Case {
    std::string name;
    std::string body;
    std::optional<std::string> if_match;
    unsigned status;
    std::string answer;
  };
  const std::vector<Case> cases{
      {"no If-Match", put_body(), std::nullopt, 428, R"({"error":"if_match_required"})"},
      {"a weak tag", put_body(), "W/\"1\"", 428, R"({"error":"if_match_required"})"},
      {"any", put_body(), "*", 428, R"({"error":"if_match_required"})"},
      {"a user mode that is no notice mode", put_body(R"(,"hiddenNoticeModes":["PORT"])"), "1",
       400, R"({"error":"unknown_notice_mode"})"},
      {"a span in the wrong case", put_body(R"(,"diagnosticLogSpan":"1H")"), "1", 400,
       R"({"error":"unknown_diagnostic_log_span"})"},
      {"a stale revision", put_body(), "0", 412, R"({"error":"revision_conflict"})"},
  };
  for (const Case& c : cases) {
    const AdminResponse answer = send("PUT", c.body, c.if_match);
    EXPECT_EQ(answer.status, c.status) << c.name;
    EXPECT_EQ(answer.body, c.answer) << c.name;
  }
  // The body reader comes first: a missing required key is refused even without If-Match.
  EXPECT_EQ(send("PUT", R"({"loginLogout":true,"searchRequests":true})").status, 422u);
  EXPECT_EQ(send("GET").body, view_text(1, "[]", "null", "null"));
}

TEST_F(LogOutputRouteTest, SpansStartAndStopCaptureAndModesAreCanonical) {
  set_diagnostic_capture_deadline(0);
  AdminResponse answer = send(
      "PUT", put_body(R"(,"hiddenNoticeModes":["kill","PING","kill"],"diagnosticLogSpan":"6h",)"
                      R"("adminActions":false)"),
      "\"1\"");
  const std::string expires = std::to_string(kLogOutputNow + 21600);
  EXPECT_EQ(answer.body, view_text(2, R"(["KILL","PING"])", expires, R"("6h")"));
  EXPECT_EQ(answer.header("ETag"), std::optional<std::string_view>("\"2\""));
  EXPECT_EQ(diagnostic_capture_deadline(), kLogOutputNow + 21600);

  // Without a span the capture stays as it is; after its end it is shown but not active.
  answer = send("PUT", put_body(), "2");
  EXPECT_EQ(answer.body, view_text(3, "[]", expires, R"("6h")"));
  now_ += 21600;
  EXPECT_EQ(send("GET").body, view_text(3, "[]", expires, "null"));

  answer = send("PUT", put_body(R"(,"diagnosticLogSpan":"off")"), "3");
  EXPECT_EQ(answer.body, view_text(4, "[]", "null", "null"));
  EXPECT_EQ(diagnostic_capture_deadline(), 0u);
  // Two writes against one revision: the second conflicts.
  EXPECT_EQ(send("PUT", put_body(), "4").status, 200u);
  EXPECT_EQ(send("PUT", put_body(), "4").status, 412u);
}

} // namespace
} // namespace kestrum
