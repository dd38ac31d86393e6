// Transfers and direct browses against the real `serve` on loopback: a download request
// reaches the sharer, whose acceptance comes back with its data port; a request for a
// user who is not online and one from a Leech are answered with their refusals; a direct
// browse request and its acceptance reach the other side.

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/open_nap_client.hpp"
#include "e2e/open_nap_server.hpp"

namespace kestrum::e2e {
namespace {

using namespace std::chrono_literals;

class OpenNapTransferEndToEnd : public OpenNapServerTest {
protected:
  void SetUp() override {
    start_server("open-nap-transfer", [](unsigned short port) {
      return open_nap_settings_sql(port, "Welcome") +
             registered_account_sql("5A000000000000000000000000000002", "Leechy", 0);
    });
  }

  // Logs `nick` in with data port `port` and reads the five greeting frames.
  static void log_in(Client& client, const std::string& nick, const std::string& password,
                     int port) {
    ASSERT_TRUE(client.connected());
    client.send(frame_bytes(2, nick + " " + password + " " + std::to_string(port) +
                                   " \"e2e client 1.0\" 3"));
    const std::vector<Frame> greeting = client.frames(4, 20s);
    ASSERT_EQ(greeting.size(), 4U);
    ASSERT_EQ(greeting[0].type, 3);
  }
};

TEST_F(OpenNapTransferEndToEnd, DownloadsAndBrowsesAreArrangedThroughTheServer) {
  Client alice(port_);
  Client bob(port_);
  log_in(alice, "alice", "anything", 6699);
  log_in(bob, "bob", "anything", 6700);

  // bob asks alice for a file; alice accepts; bob learns where to fetch it.
  bob.send(frame_bytes(203, "alice \"song.mp3\""));
  EXPECT_EQ(alice.frames(1, 10s), (std::vector<Frame>{{607, "bob \"song.mp3\" 3"}}));
  alice.send(frame_bytes(608, "bob \"song.mp3\""));
  const std::vector<Frame> offer = bob.frames(1, 10s);
  ASSERT_EQ(offer.size(), 1U);
  EXPECT_EQ(offer[0].type, 204);
  EXPECT_TRUE(offer[0].payload.starts_with("alice ")) << offer[0];
  EXPECT_TRUE(offer[0].payload.ends_with(" 6699 \"song.mp3\" 00000000000000000000000000000000 3"))
      << offer[0];

  // A request for someone who is not online.
  bob.send(frame_bytes(203, "carol \"x.mp3\""));
  EXPECT_EQ(bob.frames(2, 10s), (std::vector<Frame>{{206, "carol \"x.mp3\""},
                                                    {404, "user carol is not online"}}));

  // A Leech may not download.
  Client leech(port_);
  log_in(leech, "Leechy", "e2e-secret", 6701);
  leech.send(frame_bytes(203, "alice \"song.mp3\""));
  EXPECT_EQ(leech.frames(2, 10s),
            (std::vector<Frame>{{609, "alice \"song.mp3\""},
                                {404, "You are a Leech. This server does not allow Leech users "
                                      "to request downloads"}}));

  // bob browses alice directly: the request reaches her, her acceptance reaches him.
  bob.send(frame_bytes(640, "alice"));
  EXPECT_EQ(alice.frames(1, 10s), (std::vector<Frame>{{640, "bob"}}));
  alice.send(frame_bytes(641, "bob"));
  const std::vector<Frame> accepted = bob.frames(1, 10s);
  ASSERT_EQ(accepted.size(), 1U);
  EXPECT_EQ(accepted[0].type, 641);
  EXPECT_TRUE(accepted[0].payload.starts_with("alice ")) << accepted[0];
  EXPECT_TRUE(accepted[0].payload.ends_with(" 6699")) << accepted[0];

  // Nothing else reached anyone, and everyone stays logged in.
  EXPECT_TRUE(alice.frames(1, 200ms).empty());
  EXPECT_TRUE(leech.frames(1, 100ms).empty());
  EXPECT_FALSE(alice.closed_within(100ms));
  EXPECT_FALSE(bob.closed_within(100ms));
  EXPECT_FALSE(leech.closed_within(100ms));
}

} // namespace
} // namespace kestrum::e2e
