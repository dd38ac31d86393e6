// A client on the encrypted framed stream against the real `serve` on loopback: it
// completes the handshake, logs in, is greeted and exchanges private messages and pings
// with a plain client; its close frame ends the session, which answers with its own. A
// hello with a low-order key is refused with one diagnostic line and no reply.

#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/child_process.hpp"
#include "e2e/open_nap_client.hpp"
#include "e2e/serve_support.hpp"
#include "e2e/vqs1_test_client.hpp"

namespace kestrum::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kVersionLine = "KESTRUM Server 1.3.20 (Kestrum project)\n";

// A server on 127.0.0.1:`port` that admits unregistered users, with a one-line message
// of the day. The TLS switch, and with it the raw encrypted-stream hello, is on by
// default.
std::string settings_sql(unsigned short port) {
  const std::string listeners =
      R"({"endpoints":[{"address":"127.0.0.1","port":)" + std::to_string(port) + "}]}";
  const std::string runtime =
      R"({"serverFqdn":"e2e.example","maxSessions":8,"maxPayload":8192,)"
      R"("loginTimeoutMillis":5000,"protocolLocale":"en","allowUnregistered":true,)"
      R"("commonPassword":{"mode":"disabled"},"unregisteredLevel":1,"announcementEnabled":false,)"
      R"("motd":"Encrypted welcome"})";
  const std::string identity = R"({"serverId":"0f8fad5b-d9cb-469f-a165-70867728950e"})";
  auto row = [](const std::string& section, const std::string& json) {
    return "INSERT INTO app_settings (section, revision, json_value, updated_at, updated_by) "
           "VALUES ('" +
           section + "', 1, '" + json + "', '2026-01-01T00:00:00.000Z', 'e2e');";
  };
  return row("open_nap_listeners", listeners) + row("open_nap_runtime", runtime) +
         row("server_identity", identity);
}

class OpenNapVqs1EndToEnd : public ::testing::Test {
protected:
  void SetUp() override {
    scratch_ = fs::canonical(fresh_scratch("open-nap-vqs1"));
    root_ = scratch_ / "root";
    const auto init =
        run_to_end(kestrum_binary(), {"init", "--data-dir", root_.string()}, scratch_);
    ASSERT_EQ(init.exit_code, 0) << init.err;
    port_ = free_loopback_port();
    sqlite_exec(root_ / "main.sqlite", settings_sql(port_));
    server_.emplace(kestrum_binary(),
                    std::vector<std::string>{"serve", "--data-root", root_.string(), "--admin-bind",
                                             "127.0.0.1:0"},
                    scratch_);
    ASSERT_TRUE(wait_for_err(*server_, kVersionLine)) << server_->err_so_far();
  }

  void TearDown() override {
    if (server_) {
      server_->signal(SIGINT);
      const auto result = server_->wait();
      EXPECT_EQ(result.exit_code, 0) << result.err;
    }
  }

  // The acknowledgement, the version and server lines and the message of the day.
  static void expect_greeting(const std::vector<Frame>& frames) {
    ASSERT_EQ(frames.size(), 4U);
    EXPECT_EQ(frames[0], (Frame{3, "anon@e2e.example"}));
    EXPECT_EQ(frames[1].type, 621);
    EXPECT_EQ(frames[2], (Frame{621, "server: e2e.example"}));
    EXPECT_EQ(frames[3], (Frame{621, "Encrypted welcome"}));
  }

  fs::path scratch_;
  fs::path root_;
  unsigned short port_ = 0;
  std::optional<ChildProcess> server_;
};

TEST_F(OpenNapVqs1EndToEnd, AnEncryptedClientLogsInAndTalksWithAPlainOne) {
  Vqs1Client alice(port_);
  ASSERT_TRUE(alice.connected());
  ASSERT_TRUE(alice.handshake(10s)) << server_->err_so_far();
  alice.send(frame_bytes(2, "alice anything 6699 \"e2e client 1.0\" 3"));
  expect_greeting(alice.frames(4, 10s));

  Client bob(port_);
  ASSERT_TRUE(bob.connected());
  bob.send(frame_bytes(2, "bob anything 6699 \"e2e client 1.0\" 3"));
  expect_greeting(bob.frames(4, 10s));

  // Two OpenNap frames in one encrypted frame, and one OpenNap frame over two.
  alice.send(frame_bytes(205, "bob hello bob") + frame_bytes(205, "bob second"));
  EXPECT_EQ(bob.frames(2, 10s),
            (std::vector<Frame>{{205, "alice hello bob"}, {205, "alice second"}}));
  const std::string split = frame_bytes(205, "bob split across frames");
  alice.send(split.substr(0, 7));
  alice.send(split.substr(7));
  EXPECT_EQ(bob.frames(1, 10s), (std::vector<Frame>{{205, "alice split across frames"}}));

  bob.send(frame_bytes(205, "alice hi alice"));
  EXPECT_EQ(alice.frames(1, 10s), (std::vector<Frame>{{205, "bob hi alice"}}));
  bob.send(frame_bytes(751, "alice"));
  std::vector<Frame> ping = alice.frames(1, 10s);
  ASSERT_EQ(ping.size(), 1U);
  EXPECT_EQ(ping[0].type, 751);
  EXPECT_TRUE(ping[0].payload.starts_with("bob")) << ping[0];
  alice.send(frame_bytes(752, "bob"));
  std::vector<Frame> pong = bob.frames(1, 10s);
  ASSERT_EQ(pong.size(), 1U);
  EXPECT_EQ(pong[0].type, 752);

  // Alice's close frame ends her session: the server answers with its own close frame
  // and closes the connection; Bob stays.
  alice.send("");
  EXPECT_TRUE(alice.close_frame_within(10s)) << server_->err_so_far();
  EXPECT_FALSE(alice.failed());
  EXPECT_TRUE(alice.socket_closed_within(10s));
  EXPECT_FALSE(bob.closed_within(200ms));
}

TEST_F(OpenNapVqs1EndToEnd, AHelloWithALowOrderKeyIsRefusedWithoutAReply) {
  Vqs1Client mallory(port_);
  ASSERT_TRUE(mallory.connected());
  mallory.send_raw("VQS1C" + std::string(32, '\0') + "0123456789abcdef");
  EXPECT_TRUE(mallory.socket_closed_within(10s));
  EXPECT_TRUE(wait_for_err(*server_, "KESTRUM_VQS1_HANDSHAKE_FAILED ip=127.0.0.1 error=weak-key\n",
                           10s))
      << server_->err_so_far();
  EXPECT_EQ(mallory.unread_bytes(), 0U);
}

} // namespace
} // namespace kestrum::e2e
