// The OpenNap TLS upgrade against the real `serve` on loopback: a client offers its
// extension capabilities, is offered TLS, starts it, and logs in over TLS.

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/child_process.hpp"
#include "e2e/open_nap_client.hpp"
#include "e2e/serve_support.hpp"
#include "server/tls_test_client.hpp"

namespace kestrum::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kVersionLine = "KESTRUM Server 1.3.20 (Kestrum project)\n";

// A server on 127.0.0.1:`port` that admits unregistered users; TLS is on by default.
std::string settings_sql(unsigned short port) {
  const std::string listeners =
      R"({"endpoints":[{"address":"127.0.0.1","port":)" + std::to_string(port) + "}]}";
  const std::string runtime =
      R"({"serverFqdn":"e2e.example","maxSessions":8,"maxPayload":8192,)"
      R"("loginTimeoutMillis":10000,"protocolLocale":"en","allowUnregistered":true,)"
      R"("commonPassword":{"mode":"disabled"},"unregisteredLevel":1,"announcementEnabled":false,)"
      R"("motd":"Welcome over TLS"})";
  const std::string identity = R"({"serverId":"0f8fad5b-d9cb-469f-a165-70867728950e"})";
  auto row = [](const std::string& section, const std::string& json) {
    return "INSERT INTO app_settings (section, revision, json_value, updated_at, updated_by) "
           "VALUES ('" +
           section + "', 1, '" + json + "', '2026-01-01T00:00:00.000Z', 'e2e');";
  };
  return row("open_nap_listeners", listeners) + row("open_nap_runtime", runtime) +
         row("server_identity", identity);
}

// Plain frames read from the raw socket (before the upgrade).
Frame read_plain_frame(testing::TlsTestClient& client) {
  const std::string header = client.receive_raw(4, 10s);
  if (header.size() != 4) {
    return Frame{0, "<closed>"};
  }
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(header[i]); };
  const std::size_t length = byte(0) | (byte(1) << 8);
  return Frame{static_cast<std::uint16_t>(byte(2) | (byte(3) << 8)),
               client.receive_raw(length, 10s)};
}

// `count` frames read over TLS, fewer when the stream ends or `limit` passes.
std::vector<Frame> read_tls_frames(testing::TlsTestClient& client, std::size_t count,
                                   std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<Frame> out;
  std::string buffer;
  while (out.size() < count && std::chrono::steady_clock::now() < deadline) {
    if (buffer.size() >= 4) {
      const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(buffer[i]); };
      const std::size_t length = byte(0) | (byte(1) << 8);
      if (buffer.size() >= length + 4) {
        out.push_back(
            {static_cast<std::uint16_t>(byte(2) | (byte(3) << 8)), buffer.substr(4, length)});
        buffer.erase(0, length + 4);
        continue;
      }
    }
    const std::string more = client.receive(1, 500ms);
    if (more.empty() && client.close_notify_within(0ms)) {
      break;
    }
    buffer += more;
  }
  return out;
}

class OpenNapTlsEndToEnd : public ::testing::Test {
protected:
  void SetUp() override {
    scratch_ = fs::canonical(fresh_scratch("open-nap-tls"));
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

  fs::path scratch_;
  fs::path root_;
  unsigned short port_ = 0;
  std::optional<ChildProcess> server_;
};

TEST_F(OpenNapTlsEndToEnd, ClientUpgradesToTlsAndLogsIn) {
  testing::TlsTestClient client(port_);
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.send_raw(frame_bytes(9200, "1 9210 9290")));
  EXPECT_EQ(read_plain_frame(client), (Frame{9201, "1 9210 9290"})) << server_->err_so_far();
  ASSERT_TRUE(client.send_raw(frame_bytes(9210, "")));
  EXPECT_EQ(read_plain_frame(client), (Frame{9211, ""}));
  ASSERT_TRUE(client.handshake()) << server_->err_so_far();

  ASSERT_TRUE(client.send(frame_bytes(2, "secure anything 6699 \"e2e client 1.0\" 3")));
  const std::vector<Frame> greeting = read_tls_frames(client, 4, 20s);
  ASSERT_EQ(greeting.size(), 4U) << server_->err_so_far();
  EXPECT_EQ(greeting[0], (Frame{3, "anon@e2e.example"}));
  EXPECT_EQ(greeting[3], (Frame{621, "Welcome over TLS"}));

  // The session lives on over TLS: a message to someone offline is answered.
  ASSERT_TRUE(client.send(frame_bytes(205, "carol are you there")));
  EXPECT_EQ(read_tls_frames(client, 1, 10s),
            (std::vector<Frame>{{404, "user carol is not online"}}));
}

} // namespace
} // namespace kestrum::e2e
