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
#include "e2e/open_nap_server.hpp"
#include "e2e/serve_support.hpp"
#include "server/support/tls_test_client.hpp"

namespace kestrum::e2e {
namespace {

using namespace std::chrono_literals;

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

class OpenNapTlsEndToEnd : public OpenNapServerTest {
protected:
  void SetUp() override {
    start_server("open-nap-tls", [](unsigned short port) {
      return open_nap_settings_sql(port, "Welcome over TLS", 10000);
    });
  }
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
