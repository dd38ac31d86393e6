// The sockets of a link as the system shows them: the connection north dials to south
// keeps the TCP keepalive north's settings give its sockets, as its client sockets do.
//
// The kernel's table of TCP sockets (/proc/net/tcp) shows, for an idle socket with
// keepalive on, the keepalive timer and the time left until its first probe.

#include <chrono>
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>

#include "e2e/linked_servers_fixture.hpp"

namespace kestrum::e2e {
namespace linked_server_sockets {
namespace {

using namespace std::chrono_literals;

// The seconds left on the keepalive timer of an established loopback socket whose peer
// port is `remote_port`; none while no such socket waits on that timer.
std::optional<double> keepalive_seconds_left(unsigned short remote_port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line); // the heading
  const long ticks = ::sysconf(_SC_CLK_TCK);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot;
    std::string local;
    std::string remote;
    std::string state;
    std::string queues;
    std::string timer;
    fields >> slot >> local >> remote >> state >> queues >> timer;
    const std::size_t colon = remote.find(':');
    const std::size_t timer_colon = timer.find(':');
    if (colon == std::string::npos || timer_colon == std::string::npos || state != "01") {
      continue;
    }
    if (std::stoul(remote.substr(colon + 1), nullptr, 16) != remote_port ||
        timer.substr(0, timer_colon) != "02") {
      continue;
    }
    return static_cast<double>(std::stoul(timer.substr(timer_colon + 1), nullptr, 16)) /
           static_cast<double>(ticks > 0 ? ticks : 100);
  }
  return std::nullopt;
}

class LinkedServerSocketsEndToEnd : public NorthSouthLinkedTest {};

TEST_F(LinkedServerSocketsEndToEnd, TheLinkNorthDialsKeepsNorthsKeepaliveSetting) {
  sqlite_exec(north_->database(),
              "UPDATE app_settings SET json_value = json_set(json_value, '$.tcpKeepalive', "
              "json('{\"timeSecs\":3000,\"intervalSecs\":10}')) WHERE section = 'open_nap_runtime';");
  start(*south_);
  start(*north_);
  ASSERT_TRUE(wait_for_count(*north_, dialled_line(*south_), 1)) << north_->err();

  // An idle moment of the link shows its keepalive timer: far beyond the 60 s a socket
  // would wait without the setting.
  std::optional<double> left;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!left && std::chrono::steady_clock::now() < deadline) {
    left = keepalive_seconds_left(south_->port);
    if (!left) {
      std::this_thread::sleep_for(100ms);
    }
  }
  ASSERT_TRUE(left.has_value()) << "no idle link socket towards south";
  EXPECT_GT(*left, 600.0);
  EXPECT_LE(*left, 3000.0);
}

} // namespace
} // namespace linked_server_sockets
} // namespace kestrum::e2e
