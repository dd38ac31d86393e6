// Operators' link commands on a real `serve` that keeps one stored peer (written before
// the start, never dialled by itself): a link to a host nobody stored is no server, a link
// to the stored host (named with its port) is told to the SERVER operators, a removal
// deletes the stored row so that a second one finds nothing, and the server list and a
// ping-all know no linked server.

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/linked_servers_fixture.hpp"
#include "e2e/open_nap_client.hpp"
#include "e2e/open_nap_server.hpp"
#include "e2e/serve_support.hpp"

namespace kestrum::e2e {
namespace linked_server_control_test {
namespace {

using namespace std::chrono_literals;

// Whether any frame of `frames` carries `text` in its payload.
bool carries(const std::vector<Frame>& frames, const std::string& text) {
  return std::ranges::any_of(
      frames, [&](const Frame& frame) { return frame.payload.find(text) != std::string::npos; });
}

class LinkedServerControlEndToEnd : public LinkedServersTest {
protected:
  void SetUp() override {
    north_ = &add_server("north.example", "NorthConsole");
    // The peer is only a row: nothing listens on its port.
    LinkedServer peer;
    peer.name = "south.example";
    peer.port = free_loopback_port();
    peer_port_ = peer.port;
    LinkRow row;
    row.pin = false;
    row.auto_reconnect = false;
    configure_link(*north_, peer, row);
    sqlite_exec(north_->database(),
                sealed_registered_account_sql(*north_, "454c4954450000000000000000000001", "boss", 4) +
                    sealed_registered_account_sql(*north_, "57415443480000000000000000000002",
                                                  "watch", 3));
    start(*north_);
  }

  // Until the server answers a login (the first one after a start can go unanswered).
  bool serving() {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      Client probe(north_->port);
      if (login_answer(probe, "e2eprobe", "x") == 3) {
        return true;
      }
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }

  LinkedServer* north_ = nullptr;
  unsigned short peer_port_ = 0;
};

TEST_F(LinkedServerControlEndToEnd, OperatorsLinkAndRemoveTheStoredPeer) {
  ASSERT_TRUE(serving()) << north_->err();
  Client boss(north_->port);
  ASSERT_EQ(login_answer(boss, "boss", "e2e-secret"), 3) << north_->err();
  Client watch(north_->port);
  ASSERT_EQ(login_answer(watch, "watch", "e2e-secret"), 3) << north_->err();
  (void)boss.until_quiet();
  (void)watch.until_quiet();
  const std::string stored = "south.example:" + std::to_string(peer_port_);

  boss.send(frame_bytes(10100, "east.example"));
  EXPECT_TRUE(carries(boss.drain(), "No such server.")) << north_->err();

  boss.send(frame_bytes(10100, stored));
  EXPECT_TRUE(carries(watch.drain(), "boss requested a link to " + stored + ".")) << north_->err();
  (void)boss.drain(); // its own copy of the notice, and what the dial reports

  // Nothing is linked: the list is only its end, a ping-all has no server to ask.
  boss.send(frame_bytes(10112, ""));
  const std::vector<Frame> listed = boss.drain();
  EXPECT_EQ(std::ranges::count_if(listed, [](const Frame& frame) { return frame.type == 10112; }), 1)
      << north_->err();
  EXPECT_NE(std::ranges::find(listed, Frame{10112, ""}), listed.end()) << north_->err();
  boss.send(frame_bytes(10120, ""));
  EXPECT_TRUE(carries(boss.drain(), "ping all servers failed: no linked servers")) << north_->err();

  boss.send(frame_bytes(10111, stored));
  EXPECT_TRUE(carries(watch.drain(), "boss removed server " + stored + ".")) << north_->err();
  EXPECT_EQ(sqlite_query(north_->database(), "SELECT COUNT(*) FROM linked_servers;"), "0");
  boss.send(frame_bytes(10111, stored));
  EXPECT_TRUE(carries(boss.drain(), "No such server.")) << north_->err();
}

} // namespace
} // namespace linked_server_control_test
} // namespace kestrum::e2e
