// The client software statistics (10118) of a running server: logins from other machines
// count their client program, the server's own machine's do not, and what was counted
// just before a stop is there after it.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/open_nap_client.hpp"
#include "e2e/open_nap_server.hpp"

namespace kestrum::e2e {
namespace client_software_stats {
namespace {

using namespace std::chrono_literals;

// 127.0.0.2: another address than the server's 127.0.0.1, so another machine to it.
constexpr std::uint32_t kElsewhere = 0x7f000002;

class ClientSoftwareStatsEndToEnd : public OpenNapServerTest {
protected:
  void SetUp() override {
    start_server("client-software-stats", [](unsigned short port) {
      return open_nap_settings_sql(port, "") + no_reconnect_cooldown_sql();
    });
  }

  // Logs `nick` in with `software` from `source` (0: the server's own address) and
  // leaves once the login is accepted.
  void log_in(const std::string& nick, const std::string& software, std::uint32_t source) {
    Client client = Client::from(port_, source);
    ASSERT_TRUE(client.connected());
    client.send(frame_bytes(2, nick + " x 0 \"" + software + "\" 3"));
    const std::vector<Frame> first = client.frames(1, 20s);
    ASSERT_TRUE(!first.empty() && first[0].type == 3) << nick;
  }

  // The client version statistics as a client reads them: one frame a program and the
  // empty frame that ends them.
  std::vector<Frame> statistics() {
    auto reader = logged_in("reader");
    (void)reader->drain();
    reader->send(frame_bytes(10118, ""));
    std::vector<Frame> rows;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while ((rows.empty() || !rows.back().payload.empty()) &&
           std::chrono::steady_clock::now() < deadline) {
      for (Frame& frame : reader->frames(1, 500ms)) {
        if (frame.type == 10118) {
          rows.push_back(std::move(frame));
        }
      }
    }
    return rows;
  }
};

TEST_F(ClientSoftwareStatsEndToEnd, LoginsFromElsewhereAreCountedAndKeptAcrossAStop) {
  log_in("far1", "Lopster 1.2", kElsewhere);
  log_in("far2", "lopster 1.2 ", kElsewhere);
  log_in("near", "WinMX 3.31", 0);
  // The counts may still wait to be written when the stop comes.
  restart_server();
  EXPECT_EQ(statistics(), (std::vector<Frame>{{10118, "\"Lopster 1.2\" 2"}, {10118, ""}}));

  // A count made just before the read is in it.
  log_in("far3", "WinMX 3.31", kElsewhere);
  EXPECT_EQ(statistics(), (std::vector<Frame>{{10118, "\"WinMX 3.31\" 1"},
                                              {10118, "\"Lopster 1.2\" 2"},
                                              {10118, ""}}));
}

} // namespace
} // namespace client_software_stats
} // namespace kestrum::e2e
