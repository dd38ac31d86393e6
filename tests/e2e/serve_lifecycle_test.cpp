// The life of `serve` through the real binary: the bind-admin state lines, the orderly
// end on a signal or a POST on the shutdown path, the administration listener's answer,
// and the databases it must refuse. Every server listens on loopback.

#include <csignal>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/child_process.hpp"
#include "e2e/loopback_data_port.hpp"
#include "e2e/open_nap_server.hpp"
#include "e2e/serve_support.hpp"

namespace kestrum::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kListening = R"("state":"listening"})";

// A data root prepared by `init`.
fs::path initialised_root(const fs::path& scratch) {
  const fs::path root = fs::canonical(scratch) / "root";
  const auto init = init_data_root(root);
  if (init.exit_code != 0) {
    throw std::runtime_error("init failed: " + init.err);
  }
  return root;
}

TEST(ServeLifecycle, SignalledRightAfterTheListeningLineItEndsInOrder) {
  const auto scratch = fs::canonical(fresh_scratch("lifecycle-signal"));
  const fs::path root = scratch / "root";
  ChildProcess server(kestrum_binary(),
                      {"serve", "--data-root", root.string(), "--admin-bind", "127.0.0.1:0"},
                      scratch);
  ASSERT_TRUE(wait_for_err(server, kListening)) << server.err_so_far();
  server.signal(SIGINT);
  const auto result = server.wait();

  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, "");
  const unsigned short port = listening_port(result.err);
  EXPECT_NE(port, 0);
  EXPECT_EQ(without_incidental_lines(result.err), listening_line(port) + kVersionLine);
  std::error_code absent;
  const auto wal_size = fs::file_size(root / "main.sqlite-wal", absent);
  EXPECT_TRUE(absent || wal_size == 0) << "the write-ahead log was checkpointed";
  EXPECT_EQ(sqlite_query(root / "main.sqlite", "PRAGMA user_version"), "69");
}

TEST(ServeLifecycle, AnswersAndEndsOnAPostToTheShutdownPath) {
  const auto scratch = fs::canonical(fresh_scratch("lifecycle-shutdown-path"));
  const fs::path root = initialised_root(scratch);
  // OpenNap on a free loopback port: the default 8888 may be held by another run.
  sqlite_exec(root / "main.sqlite", open_nap_settings_sql(free_loopback_port(), "welcome"));
  ChildProcess server(kestrum_binary(),
                      {"serve", "--data-root", root.string(), "--admin-bind", "127.0.0.1:0",
                       "--shutdown-path", "/test/stop"},
                      scratch);
  ASSERT_TRUE(wait_for_err(server, kVersionLine)) << server.err_so_far();
  const unsigned short port = listening_port(server.err_so_far());
  ASSERT_NE(port, 0) << server.err_so_far();

  const auto get = [port](const std::string& path) {
    return http_exchange(
        port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  };
  // The page, and the index script it names.
  const std::string page = get("/");
  EXPECT_TRUE(page.starts_with("HTTP/1.1 200 OK\r\n")) << page;
  EXPECT_NE(page.find("cache-control: no-cache\r\n"), std::string::npos) << page;
  const std::size_t script_at = page.find("/assets/index.");
  ASSERT_NE(script_at, std::string::npos) << page;
  const std::string script_path = page.substr(script_at, page.find('"', script_at) - script_at);
  EXPECT_TRUE(script_path.ends_with(".js")) << script_path;
  const std::string script = get(script_path);
  EXPECT_TRUE(script.starts_with("HTTP/1.1 200 OK\r\n")) << script;
  EXPECT_NE(script.find("content-type: text/javascript; charset=utf-8\r\n"), std::string::npos);
  EXPECT_NE(script.find("cache-control: public,max-age=31536000,immutable\r\n"), std::string::npos);

  // Neither the page nor an API answer may be framed by a page elsewhere.
  EXPECT_NE(page.find("x-frame-options: DENY\r\n"), std::string::npos) << page;
  EXPECT_NE(page.find("; frame-ancestors 'none'\r\n"), std::string::npos) << page;

  const std::string ready = get("/api/v1/ready");
  EXPECT_TRUE(ready.starts_with("HTTP/1.1 200 OK\r\n")) << ready;
  EXPECT_TRUE(ready.ends_with("\r\n\r\n{\"ready\":true}")) << ready;
  EXPECT_NE(ready.find("content-security-policy: frame-ancestors 'none'\r\n"), std::string::npos);
  EXPECT_NE(ready.find("x-frame-options: DENY\r\n"), std::string::npos) << ready;
  const std::string health = get("/api/v1/logs/health");
  EXPECT_TRUE(health.starts_with("HTTP/1.1 200 OK\r\n")) << health;
  EXPECT_NE(health.find("\r\n\r\n{\"file_unhealthy\":false,"), std::string::npos) << health;
  // Requests the server cannot take as they are get an answer, not a closed connection.
  const std::string two_hosts = http_exchange(
      port, "GET /api/v1/ready HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\n"
            "Connection: close\r\n\r\n");
  EXPECT_TRUE(two_hosts.starts_with("HTTP/1.1 400 Bad Request\r\n")) << two_hosts;
  const std::string long_line = http_exchange(
      port, "GET /" + std::string(20 * 1024, 'a') + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_TRUE(long_line.starts_with("HTTP/1.1 414 URI Too Long\r\n")) << long_line;
  const std::string status = get("/api/v1/status");
  EXPECT_TRUE(status.starts_with("HTTP/1.1 200 OK\r\n")) << status;
  EXPECT_NE(status.find(R"("serverVersion":"1.3.20","locale":"ja",)"), std::string::npos) << status;
  const std::string listeners = get("/api/v1/status/open-nap-listeners");
  EXPECT_TRUE(listeners.starts_with("HTTP/1.1 200 OK\r\n")) << listeners;
  EXPECT_NE(listeners.find(R"("dataPlaneState":"online")"), std::string::npos) << listeners;
  const std::string wallop = get("/api/v1/status/unregistered-audit-wallop");
  EXPECT_TRUE(wallop.ends_with("\r\n\r\n{\"ready\":true,\"error_id\":null}")) << wallop;
  const std::string nothing = get("/api/v1/nothing");
  EXPECT_TRUE(nothing.starts_with("HTTP/1.1 404 ")) << nothing;
  EXPECT_TRUE(nothing.ends_with("\r\n\r\n{\"error\":\"not_found\"}")) << nothing;
  const std::string wrong_method =
      http_exchange(port, "GET /test/stop HTTP/1.1\r\nHost: k\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(wrong_method.starts_with("HTTP/1.1 405 ")) << wrong_method;

  // Like any other administration call: a page elsewhere cannot stop the server.
  const std::string foreign = http_exchange(
      port, "POST /test/stop HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://evil.example\r\n"
            "Content-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(foreign.starts_with("HTTP/1.1 403 ")) << foreign;
  const std::string stop = admin_call(port, "POST", "/test/stop");
  EXPECT_TRUE(stop.starts_with("HTTP/1.1 204 No Content\r\n")) << stop;
  const auto result = server.wait();
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(without_incidental_lines(result.err), listening_line(port) + kVersionLine);
}

// Databases the server must not start on: it ends before any state line.
TEST(ServeLifecycle, RefusedDatabases) {
  struct Case {
    std::string name;
    std::string sql;
    std::string err;
  };
  const Case cases[] = {
      {"a newer version", "PRAGMA user_version = 70",
       "failed to open persistent storage: database migration version 70 is newer than this "
       "binary\n"},
      {"an unknown exposure word",
       "PRAGMA ignore_check_constraints = ON; UPDATE admin_access_policy SET exposure = 'public'",
       "failed to load administration access policy: database schema is invalid\n"},
  };
  for (const Case& c : cases) {
    const auto scratch = fresh_scratch("lifecycle-refused");
    const fs::path root = initialised_root(scratch);
    sqlite_exec(root / "main.sqlite", c.sql);
    const auto result =
        run_to_end(kestrum_binary(),
                   {"serve", "--data-root", root.string(), "--admin-bind", "127.0.0.1:0"}, scratch);
    EXPECT_EQ(result.exit_code, 1) << c.name;
    EXPECT_EQ(result.out, "") << c.name;
    EXPECT_EQ(result.err, c.err) << c.name;
  }
}

// A start that fails once the share writer runs, here at the stored channels (a list
// whose order skips a place), still ends with its line and 1: the writer waits on a
// pool thread, and a start that left it there kept the process from ever ending.
TEST(ServeLifecycle, AStartThatFailsAfterTheSharesStartedEnds) {
  const auto scratch = fresh_scratch("lifecycle-late-failure");
  const fs::path root = initialised_root(scratch);
  sqlite_exec(root / "main.sqlite",
              "INSERT INTO registered_channels (name, topic, is_private, min_level, sort_order) "
              "VALUES ('#gap', 'A channel after a gap', 0, 0, 1);");
  ChildProcess server(kestrum_binary(),
                      {"serve", "--data-root", root.string(), "--admin-bind", "127.0.0.1:0"},
                      scratch);
  const ProcessResult result = server.wait(60s);
  EXPECT_EQ(result.exit_code, 1) << result.err;
  EXPECT_TRUE(result.err.ends_with(
      "failed to start OpenNap runtime: OpenNap persistent settings failed: invalid stored "
      "channel\n"))
      << result.err;
}

// A stored runtime setting that the settings reader refuses, as sqlite3 can write one,
// stops the start with a line naming the key and the value, so the operator knows what to
// set back; an unreadable section names its section and the reader's word.
TEST(ServeLifecycle, AStoredSettingTheReaderRefusesIsNamed) {
  struct Case {
    std::string name;
    std::string change;
    std::string refused;
  };
  const std::string runtime = "UPDATE app_settings SET json_value = json_set(json_value, ";
  const std::string section = ") WHERE section = 'open_nap_runtime';";
  const Case cases[] = {
      {"no sessions", runtime + "'$.maxSessions', 0" + section,
       R"(invalid OpenNap settings: "maxSessions":0)"},
      {"an update check over plain HTTP",
       runtime + "'$.updateCheckEndpoint', 'http://updates.example/check'" + section,
       R"(invalid OpenNap settings: "updateCheckEndpoint":"http://updates.example/check")"},
      {"a console speed out of range", runtime + "'$.consoleSpeed', 11" + section,
       R"(invalid OpenNap settings: "consoleSpeed":11)"},
      {"a count of the wrong type", runtime + "'$.maxPayload', 'many'" + section,
       "invalid stored OpenNap settings: open_nap_runtime: invalid type: string \"many\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto scratch = fresh_scratch("lifecycle-refused-setting");
    const fs::path root = initialised_root(scratch);
    sqlite_exec(root / "main.sqlite", open_nap_settings_sql(free_loopback_port(), "") + c.change);
    const auto result =
        run_to_end(kestrum_binary(),
                   {"serve", "--data-root", root.string(), "--admin-bind", "127.0.0.1:0"}, scratch);
    EXPECT_EQ(result.exit_code, 1) << result.err;
    EXPECT_NE(result.err.find("failed to start OpenNap runtime: OpenNap persistent settings "
                              "failed: " +
                              c.refused),
              std::string::npos)
        << result.err;
  }
}

// The bind-admin lines for the stored policy and --admin-bind (and, after a move to a free
// port, the operator's line naming where the page went), then an orderly end.
TEST(ServeLifecycle, AdministrationBindingStateLines) {
  const HeldLoopbackPort busy;
  const unsigned short free_port = free_loopback_port();
  const std::string busy_text = "127.0.0.1:" + std::to_string(busy.port());
  const std::string free_text = std::to_string(free_port);
  struct Case {
    std::string name;
    std::string policy_sql; // run on the stopped server's database first
    std::string admin_bind;
    std::optional<std::string> error_id;
    std::string requested;
    std::optional<unsigned short> bound_port; // none: a port the system chose
  };
  const Case cases[] = {
      {"a loopback bind under the loopback policy", "", "127.0.0.1:" + free_text, std::nullopt, "",
       free_port},
      {"a busy port moves to a free loopback port", "", busy_text, "admin_requested_bind_failed",
       busy_text, std::nullopt},
      {"the loopback policy pulls a wildcard bind back", "", "0.0.0.0:" + free_text,
       "admin_external_policy_rejected", "0.0.0.0:" + free_text, free_port},
      {"external exposure without an administrator",
       "UPDATE admin_access_policy SET exposure = 'external', password_configured = 0",
       "0.0.0.0:" + free_text, "admin_no_usable_administrator", "0.0.0.0:" + free_text, free_port},
      {"a password without a stored credential",
       "UPDATE admin_access_policy SET exposure = 'external', password_configured = 1",
       "127.0.0.1:" + free_text, "admin_no_usable_administrator", "127.0.0.1:" + free_text,
       free_port},
  };
  for (const Case& c : cases) {
    const auto scratch = fresh_scratch("lifecycle-binding");
    const fs::path root = initialised_root(scratch);
    if (!c.policy_sql.empty()) {
      sqlite_exec(root / "main.sqlite", c.policy_sql);
    }
    ChildProcess server(kestrum_binary(),
                        {"serve", "--data-root", root.string(), "--admin-bind", c.admin_bind},
                        scratch);
    ASSERT_TRUE(wait_for_err(server, kVersionLine)) << c.name << server.err_so_far();
    server.signal(SIGTERM);
    const auto result = server.wait();
    EXPECT_EQ(result.exit_code, 0) << c.name;

    const unsigned short port = listening_port(result.err);
    if (c.bound_port) {
      EXPECT_EQ(port, *c.bound_port) << c.name;
    } else {
      EXPECT_NE(port, 0) << c.name;
      EXPECT_NE(port, busy.port()) << c.name;
    }
    std::string expected;
    if (c.error_id) {
      const std::string bound = "127.0.0.1:" + std::to_string(port);
      expected = R"({"canonicalOrigin":"http://)" + bound + R"(","errorId":")" + *c.error_id +
                 R"(","manualRetry":true,"recoveryAddress":")" + bound +
                 R"(","requestedAddress":")" + c.requested +
                 R"(","stage":"bind-admin","state":"degraded"})" + "\n";
    }
    expected += listening_line(port);
    if (c.error_id == "admin_requested_bind_failed") {
      // For the operator, in the form of every degraded part: where the page went.
      expected += "KESTRUM_ADMIN_LISTENER_DEGRADED address=" + busy_text +
                  " error=Address already in use page=http://127.0.0.1:" + std::to_string(port) + "/\n";
    }
    expected += kVersionLine;
    EXPECT_EQ(without_incidental_lines(result.err), expected) << c.name;
  }
}

} // namespace
} // namespace kestrum::e2e
