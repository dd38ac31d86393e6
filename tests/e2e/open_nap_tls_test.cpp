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
#include "e2e/open_nap_tls_frames.hpp"
#include "e2e/serve_support.hpp"
#include "server/support/tls_test_client.hpp"

namespace kestrum::e2e {
namespace {

using namespace std::chrono_literals;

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
  ASSERT_TRUE(upgrade_to_tls(client, "1 9210 9290")) << server_->err_so_far();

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
