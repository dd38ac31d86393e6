// The live views through the real binary: the realtime metrics stream, the dashboard
// history, the operation log stream with a scripted client's login, the log output
// settings hiding logins from a new stream, and the guild figures of a server without
// peers. The administration listens on loopback without a password, as a fresh root does.

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "e2e/open_nap_client.hpp"
#include "e2e/open_nap_server.hpp"
#include "e2e/serve_support.hpp"

namespace kestrum::e2e {
namespace admin_live_views {
namespace {

using namespace std::chrono_literals;

class AdminLiveViewsTest : public OpenNapServerTest {
protected:
  void SetUp() override {
    start_server("admin-live-views", [](unsigned short port) {
      return open_nap_settings_sql(port, "") + no_reconnect_cooldown_sql();
    });
    admin_port_ = listening_port(server_->err_so_far());
    ASSERT_NE(admin_port_, 0) << server_->err_so_far();
  }

  std::string stream_request(const std::string& path) const {
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(admin_port_) +
           "\r\n\r\n";
  }

  unsigned short admin_port_ = 0;
};

TEST_F(AdminLiveViewsTest, MetricsAndTheOperationLogArriveLive) {
  HttpStream metrics(admin_port_, stream_request("/api/v1/realtime/metrics"));
  ASSERT_TRUE(metrics.read_until("\"sequence\":0,", 10s)) << metrics.received();
  EXPECT_NE(metrics.received().find("Content-Type: text/event-stream"), std::string::npos)
      << metrics.received();
  EXPECT_NE(metrics.received().find("event: metrics\nid: "), std::string::npos);
  // The sampler now runs for the viewer; its samples become further documents.
  ASSERT_TRUE(metrics.read_until("\"sequence\":1,", 20s)) << metrics.received();
  const std::string history = http_body(admin_call(admin_port_, "GET", "/api/v1/dashboard/history"));
  EXPECT_NE(history.find(R"({"id":"cpu_percent","expectedCadenceSeconds":60,"points":[{)"),
            std::string::npos)
      << history;

  HttpStream log(admin_port_, stream_request("/api/v1/logs/stream"));
  ASSERT_TRUE(log.read_until("event: log_snapshot\ndata: [", 10s)) << log.received();
  const std::size_t snapshot_end = log.received().size();
  const auto client = logged_in("streamer");
  ASSERT_TRUE(log.read_until("event: log\nid: ", 10s, snapshot_end)) << log.received();
  EXPECT_TRUE(log.read_until("\"messageKey\":\"login.accepted\",\"actor\":\"streamer\"", 10s,
                             snapshot_end))
      << log.received();
}

TEST_F(AdminLiveViewsTest, TheGuildFiguresAreTheUsersAndTheirPeak) {
  // No guild peer yet: the network is this server, its users as its statistics reply
  // counts them (one client and the console), and a peak that is not below what the
  // network holds now.
  const auto client = logged_in("counted");
  HttpStream metrics(admin_port_, stream_request("/api/v1/realtime/metrics"));
  EXPECT_TRUE(metrics.read_until(R"("guildNetwork":{"servers":1,"users":2,"files":0,"bytes":null,)"
                                 R"("capacity":null,"usersPeak":2,"filesPeak":0,"bytesPeak":null,)"
                                 R"("shares":[{"name":"e2e.example","users":2,"local":true}]})",
                                 30s))
      << metrics.received();
}

TEST_F(AdminLiveViewsTest, HiddenLoginsStayOutOfANewStream) {
  const std::string put = admin_call(
      admin_port_, "PUT", "/api/v1/settings/log-output", "If-Match: \"1\"\r\n",
      R"({"loginLogout":false,"searchRequests":true,"fileTransfers":true})");
  ASSERT_TRUE(put.starts_with("HTTP/1.1 200 ")) << put;
  EXPECT_NE(put.find(R"("revision":2,"loginLogout":false,)"), std::string::npos) << put;

  HttpStream log(admin_port_, stream_request("/api/v1/logs/stream"));
  ASSERT_TRUE(log.read_until("event: log_snapshot\n", 10s)) << log.received();
  const std::size_t snapshot_end = log.received().size();
  const auto client = logged_in("hidden");
  // What else the login causes is shown; the login itself is not.
  ASSERT_TRUE(log.read_until("\"actor\":\"hidden\"", 10s, snapshot_end)) << log.received();
  EXPECT_FALSE(log.read_until("login.accepted", 2s, snapshot_end)) << log.received();
  const std::string run = between(log.received().substr(snapshot_end), "id: ", ':');
  ASSERT_FALSE(run.empty()) << log.received();
  const std::string page = http_body(
      admin_call(admin_port_, "GET", "/api/v1/logs/history?before=" + run + ":1000&limit=10"));
  EXPECT_NE(page.find("\"actor\":\"hidden\""), std::string::npos) << page;
  EXPECT_EQ(page.find("login.accepted"), std::string::npos) << page;
  // A cursor of another run pages nothing.
  EXPECT_EQ(http_body(admin_call(admin_port_, "GET", "/api/v1/logs/history?before=1:1&limit=10")),
            R"({"events":[],"hasEarlier":false})");
}

} // namespace
} // namespace admin_live_views
} // namespace kestrum::e2e
