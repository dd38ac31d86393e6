// Users on linked servers reach each other through the linked command executor: private
// messages between two servers and along a line of three, transfer requests and their
// answers, direct browse, queue-limit reports, pings across two links, and a remote
// Elite reading this server's variables.

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/linked_servers_fixture.hpp"
#include "e2e/loopback_data_port.hpp"
#include "e2e/open_nap_client.hpp"
#include "e2e/open_nap_server.hpp"
#include "e2e/serve_support.hpp"

namespace kestrum::e2e {
namespace {

using namespace std::chrono_literals;

class LinkedCommandsEndToEnd : public NamedLineTest {
protected:
  // a.example dials b.example (and, with `line`, b.example dials c.example); every
  // server runs and every link is up.
  void start_network(bool line = false) {
    start_from_far_end(add_named_line(line ? 3 : 2));
  }

  // Waits until each of two users on different servers is told the other is online,
  // then drops the notices the asking left (each is told who asked about them).
  static void wait_until_met(Client& one, const std::string& one_nick, Client& other,
                             const std::string& other_nick) {
    ASSERT_TRUE(wait_until_online(one, other_nick));
    ASSERT_TRUE(wait_until_online(other, one_nick));
    (void)one.until_quiet();
    (void)other.until_quiet();
  }
};

TEST_F(LinkedCommandsEndToEnd, PrivateMessagesCrossTheLinkBothWays) {
  start_network();
  Client alice(a_->port);
  log_in(alice, "alice", *a_);
  Client bob(b_->port);
  log_in(bob, "bob", *b_);
  ASSERT_NO_FATAL_FAILURE(wait_until_met(alice, "alice", bob, "bob"));
  alice.send(frame_bytes(205, "bob hello from a"));
  EXPECT_EQ(bob.frames(1, 10s), (std::vector<Frame>{{205, "alice hello from a"}}));
  bob.send(frame_bytes(205, "alice hello from b"));
  EXPECT_EQ(alice.frames(1, 10s), (std::vector<Frame>{{205, "bob hello from b"}}));
}

TEST_F(LinkedCommandsEndToEnd, AMessageAlongALineOfThreeArrivesOnce) {
  start_network(/*line=*/true);
  Client alice(a_->port);
  log_in(alice, "alice", *a_);
  Client carol(c_->port);
  log_in(carol, "carol", *c_);
  ASSERT_NO_FATAL_FAILURE(wait_until_met(alice, "alice", carol, "carol"));
  alice.send(frame_bytes(205, "carol two links away"));
  EXPECT_EQ(carol.frames(1, 10s), (std::vector<Frame>{{205, "alice two links away"}}));
  EXPECT_TRUE(carol.frames(1, 2s).empty()) << "delivered once";

  alice.send(frame_bytes(751, "carol"));
  EXPECT_EQ(carol.frames(1, 10s), (std::vector<Frame>{{751, "alice"}}));
  carol.send(frame_bytes(752, "alice"));
  EXPECT_EQ(alice.frames(1, 10s), (std::vector<Frame>{{752, "carol"}}));
}

TEST_F(LinkedCommandsEndToEnd, TransfersBrowseAndQueueLimitsReachTheOtherServer) {
  start_network();
  const LoopbackDataPort alice_data;
  Client alice(a_->port);
  Client bob(b_->port);
  // With a data port the server finds reachable: of two firewalled users on one address
  // no transfer is arranged.
  ASSERT_EQ(login_answer(alice, "alice", "x", alice_data.port()), 3) << a_->err();
  log_in(bob, "bob", *b_);
  ASSERT_NO_FATAL_FAILURE(wait_until_met(alice, "alice", bob, "bob"));

  alice.send(frame_bytes(203, "bob \"song.mp3\""));
  next_frame_starting(bob, 607, "alice \"song.mp3\"");
  bob.send(frame_bytes(608, "alice \"song.mp3\""));
  const Frame accepted = next_frame_starting(alice, 204, "");
  // bob's data port, as his login announced it.
  EXPECT_NE(accepted.payload.find(" 0 \"song.mp3\""), std::string::npos) << accepted;
  alice.send(frame_bytes(640, "bob"));
  next_frame_starting(bob, 640, "alice");
  bob.send(frame_bytes(619, "alice \"song.mp3\" 3"));
  // The file's size is known on bob's server only, and the link does not carry it.
  EXPECT_EQ(next_frame_starting(alice, 620, "bob \"song.mp3\"").payload, "bob \"song.mp3\" 0 3");
}

TEST_F(LinkedCommandsEndToEnd, AnEliteOnOneServerListsTheOthersVariables) {
  const std::vector<LinkedServer*> network = add_named_line(2);
  // Sealed, so that her record can travel to a.example, which checks who asks.
  sqlite_exec(b_->database(),
              sealed_registered_account_sql(*b_, "5A000000000000000000000000000014", "Eve", 4));
  start_from_far_end(network);
  Client eve(b_->port);
  ASSERT_EQ(login_answer(eve, "Eve", "e2e-secret"), 3);
  // a.example answers only a user it knows: its hotlist tells once it does (a whois
  // would tell her who asked, among the lines read below).
  Client watcher(a_->port);
  log_in(watcher, "watcher", *a_);
  watcher.send(frame_bytes(207, "Eve"));
  const std::vector<Frame> told = frames_until(watcher, 209);
  ASSERT_FALSE(told.empty());
  ASSERT_TRUE(told.back().payload.starts_with("Eve ")) << told.back();

  // Every listed variable, in table order: auto_startup is the last.
  eve.send(frame_bytes(8126, "a.example"));
  std::vector<Frame> listed;
  while (listed.empty() || !listed.back().payload.starts_with("a.example auto_startup = ")) {
    std::vector<Frame> next = eve.frames(1, 10s);
    if (next.empty()) {
      break;
    }
    listed.push_back(std::move(next[0]));
  }
  ASSERT_FALSE(listed.empty());
  EXPECT_TRUE(listed.back().payload.starts_with("a.example auto_startup = ")) << testing::PrintToString(listed);
  for (const Frame& frame : listed) {
    EXPECT_EQ(frame.type, 404);
    EXPECT_TRUE(frame.payload.starts_with("a.example ")) << frame;
  }
  EXPECT_NE(listed.front().payload.find("max_clones = "), std::string::npos) << listed.front();
}

} // namespace
} // namespace kestrum::e2e
