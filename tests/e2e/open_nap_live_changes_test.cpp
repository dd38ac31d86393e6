// Live session changes against the real `serve` on loopback: a moderator cloaks and
// uncloaks (an operator, it also gets the cloak notice), a user lists and changes its user modes, a hotlist add of an online user is
// acknowledged and announced (and the watched user's logout and login too), a link speed change is seen by another user's speed query,
// the which-server query names this server, the message of the day comes again on
// request once the login's own has had its time, and the transfer counts of a registered user are stored at shutdown
// and carried on by its next login, and shown once for a user on two terminals.

#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/open_nap_client.hpp"
#include "e2e/open_nap_server.hpp"
#include "e2e/serve_support.hpp"

namespace kestrum::e2e {
namespace {

using namespace std::chrono_literals;

// Reads frames until `wanted` comes (true) or `limit` passes; an operator also gets
// notices about other users, which are skipped.
bool receives(Client& client, const Frame& wanted, std::chrono::milliseconds limit = 10s) {
  return next_frame_where(client, [&](const Frame& frame) { return frame == wanted; }, limit)
      .has_value();
}

class OpenNapLiveChangesEndToEnd : public TwoLineMotdServerTest {
protected:
  void SetUp() override {
    start_two_line_motd_server(
        "open-nap-live-changes",
        registered_account_sql("5A000000000000000000000000000002", "Mod", 2) +
            registered_account_sql("5A000000000000000000000000000003", "Member", 1));
  }
};

TEST_F(OpenNapLiveChangesEndToEnd, CloakModesHotlistSpeedsAndMotd) {
  Client mod = greeted("Mod", "e2e-secret");
  Client alice = greeted("alice");
  Client bob = greeted("bob");

  // The moderator cloaks and uncloaks; as an operator it also gets the cloak notices.
  mod.send(frame_bytes(652, "1"));
  EXPECT_TRUE(receives(mod, Frame{404, "You are now cloaked."})) << server_->err_so_far();
  mod.send(frame_bytes(652, "0"));
  EXPECT_TRUE(receives(mod, Frame{404, "You are no longer cloaked."})) << server_->err_so_far();

  // A user lists its modes, switches one off and lists them again.
  alice.send(frame_bytes(10203, ""));
  EXPECT_EQ(alice.frames(1, 10s), (std::vector<Frame>{{10203, "ERROR ANNOUNCE"}}));
  alice.send(frame_bytes(10203, "-ANNOUNCE"));
  alice.send(frame_bytes(10203, ""));
  EXPECT_EQ(alice.frames(1, 10s), (std::vector<Frame>{{10203, "ERROR"}}));

  // A hotlist add of an online user: 301, then 209 with the user's link speed.
  alice.send(frame_bytes(207, "bob"));
  EXPECT_EQ(alice.frames(2, 10s), (std::vector<Frame>{{301, "bob"}, {209, "bob 3"}}));

  // Alice's new link speed is what bob's query gets (the mode listing after the 700
  // shows that the change has been made).
  alice.send(frame_bytes(700, "7"));
  alice.send(frame_bytes(10203, ""));
  EXPECT_EQ(alice.frames(1, 10s).size(), 1U);
  bob.send(frame_bytes(600, "alice"));
  EXPECT_EQ(bob.frames(1, 10s), (std::vector<Frame>{{601, "alice 7"}}));
  bob.send(frame_bytes(600, "nobody"));
  EXPECT_EQ(bob.frames(1, 10s), (std::vector<Frame>{{404, "user nobody is not online"}}));

  // Which server: an operator's question about a local user names this server.
  mod.send(frame_bytes(10119, "alice"));
  EXPECT_TRUE(receives(mod, Frame{404, "alice is on e2e.example"}));
  bob.send(frame_bytes(10119, "alice"));
  EXPECT_EQ(bob.frames(1, 10s), (std::vector<Frame>{{404, "permission denied"}}));

  // The message of the day again: the request a client sends as it logs in is not
  // answered twice (the greeting carried it; the 404 that follows shows it was read),
  // one once the post-login delay has passed is.
  bob.send(frame_bytes(621, ""));
  bob.send(frame_bytes(600, "nobody"));
  EXPECT_EQ(bob.frames(1, 10s), (std::vector<Frame>{{404, "user nobody is not online"}}));
  std::vector<Frame> motd;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (motd.empty() && std::chrono::steady_clock::now() < deadline) {
    bob.send(frame_bytes(621, ""));
    motd = bob.frames(4, 3s);
  }
  ASSERT_EQ(motd.size(), 4U);
  EXPECT_EQ(motd[1], (Frame{621, "server: e2e.example"}));
  EXPECT_EQ(motd[2], (Frame{621, "Line one"}));
  EXPECT_EQ(motd[3], (Frame{621, "Line two"}));
}

// A watched user's logout and next login reach the watcher as 210 and 209.
TEST_F(OpenNapLiveChangesEndToEnd, HotlistWatchersSeeTheWatchedUserLeaveAndComeBack) {
  Client alice = greeted("alice");
  {
    Client bob = greeted("bob");
    alice.send(frame_bytes(207, "bob"));
    EXPECT_EQ(alice.frames(2, 10s), (std::vector<Frame>{{301, "bob"}, {209, "bob 3"}}));
  }
  EXPECT_EQ(alice.frames(1, 10s), (std::vector<Frame>{{210, "bob"}})) << server_->err_so_far();
  Client again = greeted("bob");
  EXPECT_EQ(alice.frames(1, 10s), (std::vector<Frame>{{209, "bob 3"}})) << server_->err_so_far();
}

TEST_F(OpenNapLiveChangesEndToEnd, TransferCountsAreStoredAtShutdown) {
  Client member = greeted("Member", "e2e-secret");
  member.send(frame_bytes(218, ""));
  member.send(frame_bytes(218, ""));
  // The answer to the mode listing comes after both reports have been applied.
  member.send(frame_bytes(10203, ""));
  ASSERT_EQ(member.frames(1, 10s).size(), 1U);

  server_->signal(SIGINT);
  const auto result = server_->wait();
  server_.reset();
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(sqlite_query(root_ / "main.sqlite",
                         "SELECT downloads FROM user_link_sync WHERE user_id = "
                         "X'5A000000000000000000000000000003'"),
            "2");
}

// The totals a logout stored are where the next login counts on from: the second
// session's logout must not replace them with its own count.
TEST_F(OpenNapLiveChangesEndToEnd, TransferCountsCarryOverToTheNextLogin) {
  const std::string totals_sql = "SELECT downloads || ' ' || uploads FROM user_link_sync "
                                 "WHERE user_id = X'5A000000000000000000000000000003'";
  auto stored_becomes = [&](const std::string& wanted) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    std::string stored = sqlite_query(root_ / "main.sqlite", totals_sql);
    while (stored != wanted && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
      stored = sqlite_query(root_ / "main.sqlite", totals_sql);
    }
    return stored;
  };
  {
    Client member = greeted("Member", "e2e-secret");
    member.send(frame_bytes(218, "") + frame_bytes(218, "") + frame_bytes(220, ""));
    member.send(frame_bytes(10203, ""));
    ASSERT_EQ(member.frames(1, 10s).size(), 1U);
  }
  ASSERT_EQ(stored_becomes("2 1"), "2 1") << server_->err_so_far();

  std::optional<Client> again(greeted("Member", "e2e-secret"));
  again->send(frame_bytes(218, ""));
  again->send(frame_bytes(10203, ""));
  ASSERT_EQ(again->frames(1, 10s).size(), 1U);
  // An operator's whois shows the all-time totals while the user is online.
  Client mod = greeted("Mod", "e2e-secret");
  mod.send(frame_bytes(603, "Member"));
  const std::optional<Frame> whois =
      next_frame_where(mod, [](const Frame& frame) { return frame.type == 604; }, 10s);
  ASSERT_TRUE(whois.has_value()) << server_->err_so_far();
  EXPECT_NE(whois->payload.find("\"e2e client 1.0\" 3 1 "), std::string::npos) << whois->payload;

  again.reset();
  EXPECT_EQ(stored_becomes("3 1"), "3 1") << server_->err_so_far();
}

// A server that lets a user log in on several terminals at once.
class OpenNapMultiLoginTotalsEndToEnd : public TwoLineMotdServerTest {
protected:
  void SetUp() override {
    start_two_line_motd_server(
        "open-nap-multi-login-totals",
        app_settings_row("multi_login", R"({"enabled":true})") +
            registered_account_sql("5A000000000000000000000000000002", "Mod", 2) +
            registered_account_sql("5A000000000000000000000000000003", "Member", 1));
  }
};

// The all-time totals are the user's, not a terminal's: a whois shows them once however
// many terminals the user has.
TEST_F(OpenNapMultiLoginTotalsEndToEnd, AWhoisShowsTheTotalsOfAUserOnTwoTerminalsOnce) {
  Client first = greeted("Member", "e2e-secret");
  Client second = greeted("Member", "e2e-secret");
  first.send(frame_bytes(218, "") + frame_bytes(218, "") + frame_bytes(220, "") +
             frame_bytes(10203, ""));
  ASSERT_FALSE(frames_until(first, 10203).empty());
  second.send(frame_bytes(218, "") + frame_bytes(10203, ""));
  ASSERT_FALSE(frames_until(second, 10203).empty());

  Client mod = greeted("Mod", "e2e-secret");
  mod.send(frame_bytes(603, "Member"));
  const std::optional<Frame> whois =
      next_frame_where(mod, [](const Frame& frame) { return frame.type == 604; }, 10s);
  ASSERT_TRUE(whois.has_value()) << server_->err_so_far();
  // Three downloads and one upload, between the client and the addresses.
  EXPECT_NE(whois->payload.find("\"e2e client 1.0\" 3 1 127.0.0.1 "), std::string::npos)
      << whois->payload;
}

} // namespace
} // namespace kestrum::e2e
