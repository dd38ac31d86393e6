// Account questions against the real `serve` on loopback: nickname and password checks
// before login, "Already logged in" after it, queue-limit reports between users and
// who-was queries about an online and an offline user.

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/open_nap_client.hpp"
#include "e2e/open_nap_server.hpp"

namespace kestrum::e2e {
namespace {

using namespace std::chrono_literals;

// Starts a server that holds one registered account, Regina, and asks it about names and passwords
// from both sides of a login. The first test sends its checks on a bare connection; the second
// logs in two unregistered users and lets them query each other. Each request is sent only after
// the previous answer was read, so a stray or missing frame fails the next comparison.
class OpenNapAccountQueriesEndToEnd : public OpenNapServerTest {
protected:
  void SetUp() override {
    start_server("open-nap-account-queries", [](unsigned short port) {
      return open_nap_settings_sql(port, "Welcome") +
             registered_account_sql("5A000000000000000000000000000003", "Regina", 1);
    });
  }

  void log_in(Client& client, const std::string& nick, const std::string& password) {
    log_in_for_greeting(client, nick, password, 4, 0);
  }
};

TEST_F(OpenNapAccountQueriesEndToEnd, ChecksBeforeLoginAnswerWithoutLoggingIn) {
  Client client(port_);
  ASSERT_TRUE(client.connected());
  client.send(frame_bytes(7, "fresh"));
  EXPECT_EQ(client.frames(1, 10s), (std::vector<Frame>{{8, ""}}));
  // The lower-case spelling finds the stored "Regina", so a name differing only in case counts as
  // taken.
  client.send(frame_bytes(7, "regina"));
  EXPECT_EQ(client.frames(1, 10s), (std::vector<Frame>{{9, ""}}));
  // The space makes the name invalid, which gets its own answer, neither free nor taken.
  client.send(frame_bytes(7, "no good"));
  EXPECT_EQ(client.frames(1, 10s), (std::vector<Frame>{{10, ""}}));
  client.send(frame_bytes(11, "Regina e2e-secret"));
  EXPECT_EQ(client.frames(1, 10s), (std::vector<Frame>{{12, ""}}));
  // A wrong password is refused like a failed login, and the connection ends.
  client.send(frame_bytes(11, "Regina wrong"));
  EXPECT_EQ(client.frames(1, 10s), (std::vector<Frame>{{0, "Invalid user name or password"}}));
  EXPECT_TRUE(client.closed_within(10s));
}

TEST_F(OpenNapAccountQueriesEndToEnd, QueueLimitsAndWhoWasReachTheirUsers) {
  Client alice(port_);
  log_in(alice, "alice", "anything");
  Client bob(port_);
  log_in(bob, "bob", "anything");

  // The same check that answered 12 before login is refused now, whatever password it names.
  alice.send(frame_bytes(11, "bob anything"));
  EXPECT_EQ(alice.frames(1, 10s), (std::vector<Frame>{{404, "Already logged in"}}));

  // The report swaps the target's name for the sender's, and the numbers the request leaves out
  // arrive as 0 0.
  alice.send(frame_bytes(619, "bob \"song.mp3\""));
  EXPECT_EQ(bob.frames(1, 10s), (std::vector<Frame>{{620, "alice \"song.mp3\" 0 0"}}));
  alice.send(frame_bytes(619, "bob"));
  EXPECT_EQ(alice.frames(1, 10s), (std::vector<Frame>{{404, "Invalid arguments"}}));

  alice.send(frame_bytes(10121, "bob"));
  const std::vector<Frame> online = alice.frames(1, 10s);
  // Stops the test before indexing an empty vector if no answer came.
  ASSERT_EQ(online.size(), 1U);
  EXPECT_EQ(online[0].type, 10121);
  // Only the two ends are compared; the fields between them are left open.
  EXPECT_TRUE(online[0].payload.starts_with("bob 0 ")) << online[0];
  EXPECT_TRUE(online[0].payload.ends_with(" \"e2e client 1.0\"")) << online[0];
  alice.send(frame_bytes(10121, "regina"));
  const std::vector<Frame> offline = alice.frames(1, 10s);
  ASSERT_EQ(offline.size(), 1U);
  EXPECT_EQ(offline[0].type, 10121);
  // The offline answer takes the account's stored spelling and has "n/a" where the client's
  // version stood.
  EXPECT_TRUE(offline[0].payload.starts_with("Regina 0 ")) << offline[0];
  EXPECT_TRUE(offline[0].payload.ends_with(" \"n/a\"")) << offline[0];
  alice.send(frame_bytes(10121, "nobody"));
  EXPECT_EQ(alice.frames(1, 10s), (std::vector<Frame>{{404, "User is not currently online."}}));

  // The refused requests above must not have ended either session.
  EXPECT_FALSE(alice.closed_within(100ms));
  EXPECT_FALSE(bob.closed_within(100ms));
}

} // namespace
} // namespace kestrum::e2e
