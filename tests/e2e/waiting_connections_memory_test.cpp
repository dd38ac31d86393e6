// The memory of a real `serve` holding connections that have not sent a whole first
// frame: a connection that announces a long one and sends a few bytes of it (a login,
// a frame behind a TLS offer, a link login behind the legacy preamble) costs the server
// about what a connection that sent nothing costs, not room for the announced length.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

#include <gtest/gtest.h>

#include "e2e/open_nap_client.hpp"
#include "e2e/open_nap_server.hpp"
#include "e2e/serve_support.hpp"

namespace kestrum::e2e {
namespace {

using namespace std::chrono_literals;

// The resident size of process `pid` in KiB (VmRSS), 0 when it cannot be read.
std::int64_t resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) {
      return std::stoll(line.substr(6));
    }
  }
  return 0;
}

// The sockets process `pid` holds open.
std::size_t socket_count(pid_t pid) {
  std::size_t count = 0;
  std::error_code error;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    std::error_code unreadable;
    const std::filesystem::path target = std::filesystem::read_symlink(entry.path(), unreadable);
    count += !unreadable && target.string().starts_with("socket:") ? 1 : 0;
  }
  return count;
}

class WaitingConnectionsMemoryEndToEnd : public OpenNapServerTest {
protected:
  static constexpr int kConnections = 100;

  void SetUp() override {
    // An hour to log in: no connection of the test is ended for its silence.
    start_server("waiting-memory", [](unsigned short port) {
      return open_nap_settings_sql(port, "hello") +
             runtime_settings_sql({{"maxSessions", "1000"},
                                   {"maxPayload", "65535"},
                                   {"loginTimeoutMillis", "3600000"}});
    });
  }

  // The resident size once three looks a fifth of a second apart agree within 256 KiB
  // (the last look after 20 s whatever they say).
  std::int64_t settled_resident_kib() const {
    std::vector<std::int64_t> looks{resident_kib(server_->pid())};
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(200ms);
      looks.push_back(resident_kib(server_->pid()));
      const std::size_t n = looks.size();
      if (n >= 3 && std::max({looks[n - 1], looks[n - 2], looks[n - 3]}) -
                            std::min({looks[n - 1], looks[n - 2], looks[n - 3]}) <=
                        256) {
        break;
      }
    }
    return looks.back();
  }

  // Opens kConnections connections that each send `first_bytes` and are kept in `held`;
  // the server's growth in resident size per connection once it holds them all, in KiB.
  double growth_per_connection(const std::string& first_bytes,
                               std::vector<std::unique_ptr<Client>>& held) {
    const std::int64_t before = settled_resident_kib();
    const std::size_t sockets = socket_count(server_->pid());
    for (int i = 0; i < kConnections; ++i) {
      held.push_back(std::make_unique<Client>(port_));
      EXPECT_TRUE(held.back()->connected());
      if (!first_bytes.empty()) {
        held.back()->send(first_bytes);
      }
    }
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (socket_count(server_->pid()) < sockets + kConnections &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_GE(socket_count(server_->pid()), sockets + kConnections) << server_->err_so_far();
    return static_cast<double>(settled_resident_kib() - before) / kConnections;
  }
};

// A frame header of `type` announcing `length` payload bytes, little- or big-endian.
std::string header(std::uint16_t length, std::uint16_t type, bool big_endian = false) {
  const auto bytes = [](std::uint16_t word, bool big) {
    const char low = static_cast<char>(word & 0xff);
    const char high = static_cast<char>(word >> 8);
    return big ? std::string{high, low} : std::string{low, high};
  };
  return bytes(length, big_endian) + bytes(type, big_endian);
}

TEST_F(WaitingConnectionsMemoryEndToEnd,
       AFirstFrameAnnouncedLongAndBarelyStartedCostsWhatItsStartDoes) {
  // On each way a first frame is read, connections that stop right before it are held
  // first, then connections that announce 60,000 payload bytes for it and send 10.
  struct Case {
    const char* name;
    std::string before_frame;
    std::string frame_start;
  };
  const std::string ten(10, 'x');
  const Case cases[] = {
      {"a login", "", header(60000, 2) + ten},
      {"a frame behind a TLS offer", header(6, 9200) + "1 9210", header(60000, 2) + ten},
      {"a link login behind the legacy preamble", header(2, 920, true) + "00",
       header(60000, 8000, true) + ten},
  };
  std::vector<std::unique_ptr<Client>> held;
  for (const Case& c : cases) {
    const double waiting = growth_per_connection(c.before_frame, held);
    const double started = growth_per_connection(c.before_frame + c.frame_start, held);
    // A connection that held room for what its header announced would cost 58 KiB more.
    EXPECT_LT(started, waiting + 24.0)
        << c.name << ", KiB per connection: before the frame " << waiting
        << ", announced 60,000 bytes and sent 10: " << started;
  }
  // The server still serves: a login behind them all is answered.
  std::unique_ptr<Client> late = logged_in("late");
}

} // namespace
} // namespace kestrum::e2e
