// What the users of one server learn of the users of linked servers as they come and
// go: a hotlist watcher hears the sign-on of a watched user on the other side, whether
// it came with the link's initial sync or logged in later, and its sign-off when its
// server stops, as the channel it sat in shows it part; and a user two servers away is
// named by whois with its own server, not with the neighbour it came through, while the
// list of linked servers shows that server behind the neighbour.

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
namespace linked_servers_presence_test {
namespace {

using namespace std::chrono_literals;

// Reads `client`'s frames for up to 30 s until each of `wanted` has come, in any order
// and among any others. The frames still missing are left in `wanted`.
bool receives_all(Client& client, std::vector<Frame>& wanted) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!wanted.empty() && std::chrono::steady_clock::now() < deadline) {
    for (const Frame& frame : client.frames(1, 1s)) {
      std::erase(wanted, frame);
    }
  }
  return wanted.empty();
}

std::string missing(const std::vector<Frame>& frames) {
  std::string text;
  for (const Frame& frame : frames) {
    text += std::to_string(frame.type) + " \"" + frame.payload + "\"\n";
  }
  return text;
}

class LinkedServersPresenceEndToEnd : public NorthSouthLinkedTest {
protected:
  // The row of the side that only answers its peer's dialling.
  static LinkRow answering_row() {
    LinkRow row;
    row.auto_reconnect = false;
    return row;
  }

  // Whether `from` logged its outbound link to `host` being up.
  static bool linked(const LinkedServer& from, const std::string& host) {
    return wait_for_count(from, "KESTRUM_SERVER_LINK_DIALECT direction=outbound host=" + host, 1);
  }
};

TEST_F(LinkedServersPresenceEndToEnd, WatchersAndMembersOnNorthFollowSouthsUsersUntilSouthStops) {
  start(*south_);
  Client bob(south_->port);
  log_in(bob, "bob", *south_);
  bob.send(frame_bytes(400, "#room"));
  ASSERT_EQ(bob.frames(1, 10s), (std::vector<Frame>{{405, "#room"}})) << south_->err();
  start(*north_);
  ASSERT_TRUE(linked(*north_, "south.example")) << north_->err();

  // Bob came with the initial sync: online as soon as watched. Carol is not there yet.
  Client alice(north_->port);
  log_in(alice, "alice", *north_);
  alice.send(frame_bytes(207, "bob"));
  alice.send(frame_bytes(207, "carol"));
  std::vector<Frame> watched{{301, "bob"}, {301, "carol"}, {209, "bob 3"}};
  EXPECT_TRUE(receives_all(alice, watched)) << missing(watched) << north_->err();

  // Carol logs in on south after the link: her sign-on reaches the watcher.
  Client carol(south_->port);
  log_in(carol, "carol", *south_);
  std::vector<Frame> signed_on{{209, "carol 3"}};
  EXPECT_TRUE(receives_all(alice, signed_on)) << missing(signed_on) << north_->err();

  alice.send(frame_bytes(400, "#room"));
  std::vector<Frame> joined{{405, "#room"}};
  ASSERT_TRUE(receives_all(alice, joined)) << north_->err();
  (void)alice.until_quiet();

  // South stops: both sign off for the watcher and bob parts from alice's channel.
  stop(*south_);
  std::vector<Frame> gone{{210, "bob"}, {210, "carol"}, {407, "#room bob 0 3"}};
  EXPECT_TRUE(receives_all(alice, gone)) << missing(gone) << north_->err();
  EXPECT_EQ(north_->err().find("KESTRUM_TASK_FAILED"), std::string::npos) << north_->err();
}

TEST_F(LinkedServersPresenceEndToEnd, AUserTwoServersAwayIsNamedByItsOwnServer) {
  // North - south - east: north reaches east's users only through south.
  LinkedServer& east = add_server("east.example", "EastConsole");
  configure_link(*south_, east, LinkRow{});
  configure_link(east, *south_, answering_row());
  sqlite_exec(north_->database(), sealed_registered_account_sql(
                                      *north_, "424f5353000000000000000000000003", "boss", 3));
  start(east);
  Client carol(east.port);
  log_in(carol, "carol", east);
  start(*south_);
  ASSERT_TRUE(linked(*south_, "east.example")) << south_->err();
  start(*north_);
  ASSERT_TRUE(linked(*north_, "south.example")) << north_->err();

  Client boss(north_->port);
  ASSERT_EQ(login_answer(boss, "boss", "e2e-secret"), 3) << north_->err();
  // An administrator's whois ends with the name of the server the user is on.
  std::string answer;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (answer.empty() && std::chrono::steady_clock::now() < deadline) {
    answer = whois(boss, "carol").value_or("");
    if (answer.empty()) {
      std::this_thread::sleep_for(50ms);
    }
  }
  ASSERT_FALSE(answer.empty()) << north_->err();
  EXPECT_TRUE(answer.ends_with(" east.example")) << answer;
  EXPECT_NE(answer.find("\"Remote"), std::string::npos) << answer;

  // The list of linked servers names east behind south, the server it is reached through.
  boss.send(frame_bytes(10112, ""));
  std::vector<Frame> listed;
  const auto listed_by = std::chrono::steady_clock::now() + 30s;
  while (std::ranges::find(listed, Frame{10112, ""}) == listed.end() &&
         std::chrono::steady_clock::now() < listed_by) {
    for (Frame& frame : boss.frames(1, 1s)) {
      listed.push_back(std::move(frame));
    }
  }
  const Frame behind{10112, "south.example 0 east.example " + std::to_string(east.port) + " 1"};
  EXPECT_NE(std::ranges::find(listed, behind), listed.end()) << ::testing::PrintToString(listed);
}

} // namespace
} // namespace linked_servers_presence_test
} // namespace kestrum::e2e
