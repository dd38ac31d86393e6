// The restart and shutdown routes with fake actions: nothing restarts or stops.

#include "admin/server_process_routes.hpp"

#include <string>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "server/support/async_test_support.hpp"
#include "server/support/captured_lines.hpp"
#include "server/support/operation_log_fixture.hpp"

namespace kestrum {
namespace {

// The fake actions capture this and read the members when they are called, so a test may change
// users_ or restart_error_ after build(). build() has to run before send(), since router_ is empty
// until then.
class ServerProcessRoutesTest : public ::testing::Test {
protected:
  void build() {
    ServerProcessState state;
    state.operation_log = log_.log;
    state.connected_users = [this] { return users_; };
    state.restart = [this]() -> std::expected<void, std::string> {
      // Counted before the error is looked at, so restarts_ holds attempts, failed ones included.
      ++restarts_;
      if (restart_error_) {
        return std::unexpected(*restart_error_);
      }
      return {};
    };
    state.shutdown = [this] { ++shutdowns_; };
    router_.emplace(server_process_router(std::move(state)));
  }

  // With admitted false the request carries no administrator, which is how a test reaches the 401
  // answer.
  AdminResponse send(std::string method, std::string path, bool admitted = true) {
    AdminRequest request;
    request.method = std::move(method);
    request.path = std::move(path);
    if (admitted) {
      request.admin = AuthenticatedAdmin{};
    }
    return testing::run_coro(io_, [&] { return router_->handle(std::move(request)); });
  }

  // Reading the event also takes it out of the log: OneStopAtATime reads the restart's event here
  // and later expects events() to be empty.
  std::string audit_text() { return log_.only_event().to_json_text(); }

  testing::OperationLogFixture log_;
  boost::asio::io_context io_;
  // Null stands for a count that cannot be had, which is not the same as 0 users.
  std::optional<std::uint64_t> users_ = 0;
  std::optional<std::string> restart_error_;
  int restarts_ = 0;
  int shutdowns_ = 0;
  std::optional<AdminRouter> router_;
};

TEST_F(ServerProcessRoutesTest, OneStopAtATime) {
  build();
  const AdminResponse first = send("POST", "/api/v1/admin/server-process/restart");
  EXPECT_EQ(first.status, 202u);
  EXPECT_EQ(first.body, "{}");
  const std::string audit = audit_text();
  EXPECT_NE(audit.find(R"("action":"server.restart")"), std::string::npos) << audit;
  EXPECT_NE(audit.find(R"("actor":"loopback-admin")"), std::string::npos) << audit;
  EXPECT_NE(audit.find(R"("outcome":"success")"), std::string::npos) << audit;

  // The accepted restart blocks both routes, not just its own. The counters below prove that
  // neither refusal reached an action: restarts_ stays at 1 and shutdowns_ at 0.
  for (const char* path :
       {"/api/v1/admin/server-process/restart", "/api/v1/admin/server-process/shutdown"}) {
    EXPECT_EQ(send("POST", path).body, R"({"error":"already_stopping"})") << path;
  }
  EXPECT_EQ(restarts_, 1);
  EXPECT_EQ(shutdowns_, 0);
  EXPECT_TRUE(log_.events().empty()) << "refusals are not audited";
}

TEST_F(ServerProcessRoutesTest, AFailedRestartLeavesTheServerRunningAndStoppable) {
  restart_error_ = "current executable path is unavailable";
  build();
  // Has to exist before the request is sent, or the line written during the restart would not be
  // captured.
  testing::CapturedLines lines;
  EXPECT_EQ(send("POST", "/api/v1/admin/server-process/restart").body,
            R"({"error":"restart_failed"})");
  // Fatal on a wrong count, because the next check indexes the first line.
  ASSERT_EQ(lines.lines.size(), 1u);
  EXPECT_EQ(lines.lines[0], "KESTRUM_SELF_RESTART_DEGRADED spawn-failed "
                            "error=current executable path is unavailable\n");
  const std::string audit = audit_text();
  EXPECT_NE(audit.find(R"("outcome":"failure")"), std::string::npos) << audit;

  // A failed restart must give up its claim on the single stop. If it kept it, this request would
  // be answered "already_stopping" and shutdowns_ would stay 0.
  const AdminResponse stop = send("POST", "/api/v1/admin/server-process/shutdown");
  EXPECT_EQ(stop.status, 202u);
  EXPECT_EQ(shutdowns_, 1);
  EXPECT_NE(audit_text().find(R"("action":"server.shutdown")"), std::string::npos);
}

TEST_F(ServerProcessRoutesTest, StatusAndMissingAdministrator) {
  build();
  // Set after build(): the route asks for the count on each request, so 3 and then null are both
  // seen by the same router.
  users_ = 3;
  EXPECT_EQ(send("GET", "/api/v1/admin/server-process").body, R"({"connectedUsers":3})");
  users_.reset();
  EXPECT_EQ(send("GET", "/api/v1/admin/server-process").body,
            R"({"error":"connected_users_unavailable"})");
  const AdminResponse anonymous = send("POST", "/api/v1/admin/server-process/shutdown", false);
  EXPECT_EQ(anonymous.status, 401u);
  EXPECT_EQ(anonymous.body, "");
  // The 401 came before the action ran.
  EXPECT_EQ(shutdowns_, 0);
}

} // namespace
} // namespace kestrum
