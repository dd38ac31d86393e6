// A restart as an operator makes it from the administration page while the server runs
// in the foreground (`make run`): the server stops in order (its clients disconnected,
// what it holds saved, its ports and data root released) and comes back in the same
// process, which its starter still owns: the test's child has not ended, a SIGINT to
// its first pid stops the new server with 0, and nothing of the first run is lost.

#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/open_nap_client.hpp"
#include "e2e/open_nap_server.hpp"
#include "e2e/serve_support.hpp"

namespace kestrum::e2e {
namespace {

using namespace std::chrono_literals;

// The administration port of the start after the first: what its listening line names.
unsigned short restarted_admin_port(const std::string& err) {
  const std::size_t first_start = err.find(kVersionLine);
  return first_start == std::string::npos ? 0 : listening_port(err.substr(first_start + kVersionLine.size()));
}

class ServeRestartEndToEnd : public OpenNapServerTest {};

TEST_F(ServeRestartEndToEnd, ARestartFromThePageStaysTheProcessItsStarterOwns) {
  start_server("restart-in-place", [](unsigned short port) {
    return open_nap_settings_sql(port, "hello") + no_reconnect_cooldown_sql();
  });
  const unsigned short admin = listening_port(server_->err_so_far());
  ASSERT_NE(admin, 0) << server_->err_so_far();
  const std::string made = admin_call(admin, "POST", "/api/v1/admin/users/registered", "",
                                      R"({"username":"alice","password":"secret1","level":4})");
  ASSERT_TRUE(made.starts_with("HTTP/1.1 201 ")) << made;
  Client before(port_);
  ASSERT_EQ(login_answer(before, "alice", "secret1"), 3);

  const std::string restart = admin_call(admin, "POST", "/api/v1/admin/server-process/restart");
  EXPECT_TRUE(restart.starts_with("HTTP/1.1 202 ")) << restart;
  EXPECT_TRUE(before.closed_within(30s)) << "the ordered shutdown disconnects her";
  ASSERT_TRUE(wait_for_err_count(*server_, kVersionLine, 2)) << server_->err_so_far();
  EXPECT_FALSE(server_->ended()) << "the restarted server is the process its starter watches";

  // The new image binds the client port again (no listening socket leaked into it) and
  // has her account; the first run's log holds her whole session, its end included.
  Client after(port_);
  EXPECT_EQ(login_answer(after, "alice", "secret1"), 3);
  const std::string err = server_->err_so_far();
  EXPECT_EQ(err.find("_BIND_FAILED"), std::string::npos) << err;
  EXPECT_EQ(err.find("failed to spawn"), std::string::npos) << err;
  // Her logins and the logout the shutdown wrote, as the log holds them (each line is
  // written within moments: read again until both logins are there).
  const auto session_lines = [this] {
    std::pair<std::size_t, std::size_t> counts;
    for (const std::string& line : operation_log_lines(root_)) {
      counts.first += line.find(R"("messageKey":"login.accepted","actor":"alice")") != std::string::npos;
      counts.second += line.find(R"("messageKey":"logout.completed")") != std::string::npos &&
                       line.find(R"("username":"alice")") != std::string::npos;
    }
    return counts;
  };
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (session_lines().first < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(session_lines(), (std::pair<std::size_t, std::size_t>{2, 1}));

  // Ctrl-C reaches the restarted server through the pid it was started with.
  const unsigned short new_admin = restarted_admin_port(err);
  ASSERT_NE(new_admin, 0) << err;
  EXPECT_TRUE(admin_call(new_admin, "GET", "/api/v1/admin/server-process").starts_with("HTTP/1.1 200 "));
  server_->signal(SIGINT);
  const ProcessResult result = server_->wait();
  server_.reset();
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(occurrences(result.err, kVersionLine), 2U) << result.err;
  EXPECT_EQ(http_exchange(new_admin, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 2s), "")
      << "nothing serves once the process has ended";
  EXPECT_FALSE(Client(port_).connected());
}

} // namespace
} // namespace kestrum::e2e
