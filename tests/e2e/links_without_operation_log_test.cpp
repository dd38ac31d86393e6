// A real `serve` whose operation log cannot open (its file's path is a folder) serves its
// users but takes no server links: a legacy link opener is ended at once, not held for
// the login timeout, and a peer it keeps a row for is not challenged.

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/linked_servers_fixture.hpp"
#include "e2e/open_nap_client.hpp"
#include "e2e/open_nap_server.hpp"
#include "e2e/serve_support.hpp"

namespace kestrum::e2e {
namespace links_without_operation_log_test {
namespace {

using namespace std::chrono_literals;

constexpr unsigned short kPeerPort = 7777;
const std::string kPeerPassword = "mid-secret";

class LinksWithoutOperationLogEndToEnd : public LinkedServersTest {
protected:
  void SetUp() override {
    south_ = &add_server("south.example", "SouthConsole");
    LinkedServer mid;
    mid.name = "mid.example";
    configure_link(*south_, mid, scripted_peer_row(kPeerPassword), kPeerPort);
    std::filesystem::create_directories(south_->root / "logs" / "operations.jsonl");
    start(*south_);
  }

  // Until the server answers a login (the first one after a start can go unanswered).
  bool serving() const {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      Client probe(south_->port);
      if (login_answer(probe, "e2eprobe", "x") == 3) {
        return true;
      }
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }

  LinkedServer* south_ = nullptr;
};

TEST_F(LinksWithoutOperationLogEndToEnd, LinkOpenersEndAtOnceAndUsersAreServed) {
  ASSERT_TRUE(serving()) << south_->err();
  // The line says that links are off, which is what the rest of the test sees.
  EXPECT_TRUE(wait_for_count(*south_, "KESTRUM_OPERATION_LOG_DEGRADED event=start server_links=off error=",
                             1, 10s))
      << south_->err();

  // The login timeout is 20 s: the opener is not held for a login frame.
  Client opener(south_->port, true);
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(send_and_expect_closed(opener, link_frame_bytes(920, "00"), 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 5s);
  EXPECT_TRUE(opener.frames(1, 0ms).empty());

  // The stored peer's opener and login get no challenge.
  Client mid(south_->port, true);
  ASSERT_NO_FATAL_FAILURE(send_and_expect_closed(
      mid,
      link_frame_bytes(920, "00") +
          link_frame_bytes(8000, "mid.example " + std::to_string(kPeerPort) +
                                     " mid.example 19 4242 MidConsole \"Peer 1.0\" MidConsole 4242"),
      5s));
  EXPECT_TRUE(mid.frames(1, 0ms).empty());

  Client alice(south_->port);
  ASSERT_EQ(login_answer(alice, "alice", "x"), 3) << south_->err();
  Client bob(south_->port);
  ASSERT_EQ(login_answer(bob, "bob", "x"), 3) << south_->err();
  alice.send(frame_bytes(205, "bob still here?"));
  EXPECT_EQ(bob.frames(1, 10s), (std::vector<Frame>{{205, "alice still here?"}}));
}

} // namespace
} // namespace links_without_operation_log_test
} // namespace kestrum::e2e
