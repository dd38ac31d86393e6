// A line of three real servers, north - mid - south: with mid and south linked, an
// operator on south is told when north links to mid, naming the server it came through,
// and users on south chat on.

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/linked_servers_fixture.hpp"
#include "e2e/open_nap_client.hpp"
#include "e2e/open_nap_server.hpp"
#include "e2e/serve_support.hpp"

namespace kestrum::e2e {
namespace {

using namespace std::chrono_literals;

class LinkedServerLineEndToEnd : public LinkedServersTest {
protected:
  // A login of `nick` on `server`, tried again while a busy machine leaves the first ones
  // unanswered.
  static std::optional<Client> logged_in(const LinkedServer& server, const std::string& nick,
                                         const std::string& password) {
    for (int attempt = 0; attempt < 50; ++attempt) {
      Client client(server.port);
      if (login_answer(client, nick, password) == 3) {
        (void)client.until_quiet();
        return client;
      }
      std::this_thread::sleep_for(200ms);
    }
    return std::nullopt;
  }
};

TEST_F(LinkedServerLineEndToEnd, AnOperatorOnSouthIsToldThatNorthLinkedThruMid) {
  LinkedServer& south = add_server("south.example", "SouthConsole");
  LinkedServer& mid = add_server("mid.example", "MidConsole");
  LinkedServer& north = add_server("north.example", "NorthConsole");
  link(mid, south);
  link(north, mid);
  sqlite_exec(south.database(), registered_account_sql("5A000000000000000000000000000093", "warden", 2));
  start(south);
  start(mid);
  ASSERT_TRUE(wait_for_count(mid, dialled_line(south), 1)) << mid.err();
  std::optional<Client> moderator = logged_in(south, "warden", "e2e-secret");
  ASSERT_TRUE(moderator.has_value()) << south.err();
  std::optional<Client> alice = logged_in(south, "alice", "x");
  std::optional<Client> bob = logged_in(south, "bob", "x");
  ASSERT_TRUE(alice && bob) << south.err();

  start(north);
  ASSERT_TRUE(wait_for_count(north, dialled_line(mid), 1)) << north.err();
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  bool told = false;
  while (!told && std::chrono::steady_clock::now() < deadline) {
    for (const Frame& frame : moderator->frames(1, 1s)) {
      told = frame.payload.find("Server north.example linked thru mid.example.") != std::string::npos;
    }
  }
  EXPECT_TRUE(told) << south.err();

  alice->send(frame_bytes(205, "bob still here?"));
  EXPECT_EQ(bob->frames(1, 10s), (std::vector<Frame>{{205, "alice still here?"}}));
}

} // namespace
} // namespace kestrum::e2e
