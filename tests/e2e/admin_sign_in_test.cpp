// Administrators through the real binary: the password-free start on loopback, setting
// a credential, signing in and out with a cookie, and stopping or restarting the server
// from the administration API. Every server listens on loopback.

#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "e2e/child_process.hpp"
#include "e2e/serve_support.hpp"

namespace kestrum::e2e {
namespace {

namespace fs = std::filesystem;

const std::string kSignInPassword = "correct horse 42";

struct AdminServer {
  explicit AdminServer(const std::string& name, std::vector<std::string> extra = {}) {
    const fs::path scratch = fs::canonical(fresh_scratch(name));
    std::vector<std::string> args{"serve", "--data-root", (scratch / "root").string(),
                                  "--admin-bind", "127.0.0.1:0"};
    args.insert(args.end(), extra.begin(), extra.end());
    child.emplace(kestrum_binary(), std::move(args), scratch);
    if (wait_for_err(*child, kVersionLine)) {
      port = listening_port(child->err_so_far());
    }
  }
  std::optional<ChildProcess> child;
  unsigned short port = 0;
};

std::string set_sign_in_password(unsigned short port) {
  return set_admin_password(port, kSignInPassword);
}

std::string sign_in(unsigned short port) { return admin_sign_in(port, kSignInPassword); }

TEST(AdminSignIn, CredentialSignInSignOutAndShutdown) {
  AdminServer server("admin-sign-in");
  ASSERT_NE(server.port, 0) << server.child->err_so_far();
  const unsigned short port = server.port;

  // A fresh root: the administrator's own machine is let in without a password.
  const std::string open = admin_call(port, "GET", "/api/v1/auth/session");
  EXPECT_NE(open.find(R"({"authenticated":true,"bypass":true,)"), std::string::npos) << open;

  const std::string set = set_sign_in_password(port);
  EXPECT_NE(set.find(R"({"exposure":"loopback","passwordConfigured":true,"restartRequired":false})"),
            std::string::npos)
      << set;
  const std::string refused = admin_call(port, "GET", "/api/v1/admin/server-process");
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 401 ")) << refused;

  const std::string signed_in = admin_call(
      port, "POST", "/api/v1/auth/login", "",
      R"({"username":"admin","password":")" + kSignInPassword + R"("})");
  ASSERT_TRUE(signed_in.starts_with("HTTP/1.1 200 ")) << signed_in;
  const std::string token = between(signed_in, "kestrum_admin_session=", ';');
  const std::string csrf = between(signed_in, R"("csrfToken":")", '"');
  ASSERT_EQ(token.size(), 64u) << signed_in;
  const std::string cookie = "Cookie: kestrum_admin_session=" + token + "\r\n";
  const std::string session = cookie + "x-kestrum-csrf: " + csrf + "\r\n";

  const std::string users = admin_call(port, "GET", "/api/v1/admin/server-process", cookie);
  EXPECT_TRUE(users.ends_with(R"({"connectedUsers":0})")) << users;
  const std::string out = admin_call(port, "POST", "/api/v1/auth/logout", session);
  EXPECT_TRUE(out.starts_with("HTTP/1.1 204 ")) << out;
  const std::string gone = admin_call(port, "GET", "/api/v1/admin/server-process", cookie);
  EXPECT_TRUE(gone.starts_with("HTTP/1.1 401 ")) << gone;

  const std::string second = admin_session_lines(sign_in(port));
  const std::string stop =
      admin_call(port, "POST", "/api/v1/admin/server-process/shutdown", second);
  EXPECT_TRUE(stop.starts_with("HTTP/1.1 202 ")) << stop;
  const auto result = server.child->wait();
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.err.find(kSignInPassword), std::string::npos) << result.err;
  EXPECT_EQ(result.err.find(token), std::string::npos) << result.err;
  EXPECT_EQ(result.err.find(csrf), std::string::npos) << result.err;
}

// Without a password the administrator's own machine is let in, judged by the peer and
// the Host it names: an HTTP/1.1 request must name exactly one readable Host (else 400),
// so the check against a page that a DNS name rebound to 127.0.0.1 always has a Host to
// judge; an HTTP/1.0 request may leave it out and is then judged by its peer alone.
TEST(AdminSignIn, TheLoopbackBypassJudgesEveryRequestByItsHost) {
  AdminServer server("admin-host-rule");
  ASSERT_NE(server.port, 0) << server.child->err_so_far();
  const std::string here = "127.0.0.1:" + std::to_string(server.port);
  struct Case {
    const char* name;
    std::string head; // the request line and header lines
    std::string status_line;
  };
  const std::string get = "GET /api/v1/admin/server-process ";
  const Case cases[] = {
      {"HTTP/1.1 naming this listener", get + "HTTP/1.1\r\nHost: " + here + "\r\n",
       "HTTP/1.1 200 "},
      {"HTTP/1.1 naming localhost", get + "HTTP/1.1\r\nHost: LocalHost\r\n", "HTTP/1.1 200 "},
      {"HTTP/1.1 without Host", get + "HTTP/1.1\r\n", "HTTP/1.1 400 "},
      {"HTTP/1.1 with two Hosts", get + "HTTP/1.1\r\nHost: " + here + "\r\nHost: " + here + "\r\n",
       "HTTP/1.1 400 "},
      {"HTTP/1.1 with an unreadable Host", get + "HTTP/1.1\r\nHost: \xE3\x81\x82.example\r\n",
       "HTTP/1.1 400 "},
      {"HTTP/1.1 naming a rebound DNS name", get + "HTTP/1.1\r\nHost: nap.example\r\n",
       "HTTP/1.1 401 "},
      {"HTTP/1.0 without Host", get + "HTTP/1.0\r\n", "HTTP/1.0 200 "},
      {"HTTP/1.0 naming a rebound DNS name", get + "HTTP/1.0\r\nHost: nap.example\r\n",
       "HTTP/1.0 401 "},
  };
  for (const Case& c : cases) {
    const std::string answer =
        http_exchange(server.port, c.head + "Connection: close\r\n\r\n");
    EXPECT_TRUE(answer.starts_with(c.status_line)) << c.name << ":\n" << answer;
    if (c.status_line.ends_with("200 ")) {
      EXPECT_TRUE(answer.ends_with(R"({"connectedUsers":0})")) << c.name << ":\n" << answer;
    }
  }
  server.child->signal(SIGTERM);
  EXPECT_EQ(server.child->wait().exit_code, 0);
}

// The launcher's shutdown path is an administration call like any other: with a
// password set, neither a local program without a session nor a session without its
// anti-forgery token stops the server; a signed-in request does.
TEST(AdminSignIn, TheShutdownPathNeedsASignInOnceAPasswordIsSet) {
  AdminServer server("admin-shutdown-path", {"--shutdown-path", "/service/stop"});
  ASSERT_NE(server.port, 0) << server.child->err_so_far();
  const unsigned short port = server.port;
  ASSERT_TRUE(set_sign_in_password(port).starts_with("HTTP/1.1 200 "));

  const std::string bare = http_exchange(
      port, "POST /service/stop HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n"
            "Connection: close\r\n\r\n");
  EXPECT_TRUE(bare.starts_with("HTTP/1.1 401 ")) << bare;
  const std::string no_session = admin_call(port, "POST", "/service/stop");
  EXPECT_TRUE(no_session.starts_with("HTTP/1.1 401 ")) << no_session;
  EXPECT_TRUE(no_session.ends_with(R"({"error":"admin_authentication_required"})")) << no_session;
  const std::string session = admin_session_lines(sign_in(port));
  const std::string cookie_only = session.substr(0, session.find("x-kestrum-csrf"));
  const std::string no_token = admin_call(port, "POST", "/service/stop", cookie_only);
  EXPECT_TRUE(no_token.starts_with("HTTP/1.1 403 ")) << no_token;
  EXPECT_TRUE(no_token.ends_with(
      R"({"detail":"the x-kestrum-csrf header is missing or is not this session's token",)"
      R"("error":"admin_request_forbidden"})"))
      << no_token;
  // The same session without an Origin is told of the Origin instead.
  const std::string no_origin = http_exchange(
      port, "POST /service/stop HTTP/1.1\r\nHost: 127.0.0.1\r\n" + session +
                "Content-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(no_origin.starts_with("HTTP/1.1 403 ")) << no_origin;
  EXPECT_TRUE(no_origin.ends_with(
      R"({"detail":"the Origin header is missing or does not name this listener",)"
      R"("error":"admin_request_forbidden"})"))
      << no_origin;
  EXPECT_EQ(admin_call(port, "GET", "/").find("HTTP/1.1 200 "), 0u) << "still serving";

  const std::string stop = admin_call(port, "POST", "/service/stop", session);
  EXPECT_TRUE(stop.starts_with("HTTP/1.1 204 No Content\r\n")) << stop;
  const auto result = server.child->wait();
  EXPECT_EQ(result.exit_code, 0) << result.err;
}

TEST(AdminSignIn, RestartEndsWithTheDelegatedExitCode) {
  AdminServer server("admin-restart", {"--restart-exit-code", "75"});
  ASSERT_NE(server.port, 0) << server.child->err_so_far();
  const std::string restart =
      admin_call(server.port, "POST", "/api/v1/admin/server-process/restart");
  EXPECT_TRUE(restart.starts_with("HTTP/1.1 202 ")) << restart;
  const auto result = server.child->wait();
  EXPECT_EQ(result.exit_code, 75) << result.err;
  EXPECT_NE(result.err.find("KESTRUM_SELF_RESTART_DELEGATED exit_code=75\n"), std::string::npos)
      << result.err;
}

TEST(AdminSignIn, TerminationWithAnAdministrationConnectionOpen) {
  AdminServer server("admin-sigterm");
  ASSERT_NE(server.port, 0) << server.child->err_so_far();
  // A kept-alive connection that never sends a request.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(server.port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  server.child->signal(SIGTERM);
  const auto result = server.child->wait();
  ::close(fd);
  EXPECT_EQ(result.exit_code, 0) << result.err;
}

} // namespace
} // namespace kestrum::e2e
