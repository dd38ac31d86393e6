// Transfers and direct browses against the real `serve` on loopback: a download request
// reaches the sharer, whose acceptance comes back with its data port; a request for a
// user who is not online and one from a Leech are answered with their refusals; a direct
// browse request and its acceptance reach the other side.

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/loopback_data_port.hpp"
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

  // The client's next frame is of `type` with a payload that begins with `head` and ends
  // with `tail` (the address between them is the server's to choose).
  static void expect_next_frame(Client& client, std::uint16_t type, const std::string& head,
                                const std::string& tail) {
    const std::vector<Frame> frames = client.frames(1, 10s);
    ASSERT_EQ(frames.size(), 1U);
    EXPECT_EQ(frames[0].type, type);
    EXPECT_TRUE(frames[0].payload.starts_with(head)) << frames[0];
    EXPECT_TRUE(frames[0].payload.ends_with(tail)) << frames[0];
  }
};

TEST_F(OpenNapTransferEndToEnd, DownloadsAndBrowsesAreArrangedThroughTheServer) {
  // Reachable data ports: the server probes what each client announces.
  const LoopbackDataPort alice_data;
  const LoopbackDataPort bob_data;
  const LoopbackDataPort leech_data;
  const std::string alice_port = std::to_string(alice_data.port());
  Client alice(port_);
  log_in(alice, "alice", "anything", alice_data.port());
  Client bob(port_);
  log_in(bob, "bob", "anything", bob_data.port());

  // bob asks alice for a file; alice accepts; bob learns where to fetch it.
  bob.send(frame_bytes(203, "alice \"song.mp3\""));
  EXPECT_EQ(alice.frames(1, 10s), (std::vector<Frame>{{607, "bob \"song.mp3\" 3"}}));
  alice.send(frame_bytes(608, "bob \"song.mp3\""));
  expect_next_frame(bob, 204, "alice ",
                    " " + alice_port + " \"song.mp3\" 00000000000000000000000000000000 3");

  // A request for someone who is not online.
  bob.send(frame_bytes(203, "carol \"x.mp3\""));
  EXPECT_EQ(bob.frames(2, 10s), (std::vector<Frame>{{206, "carol \"x.mp3\""},
                                                    {404, "user carol is not online"}}));

  // A Leech may not download.
  Client leech(port_);
  log_in(leech, "Leechy", "e2e-secret", leech_data.port());
  leech.send(frame_bytes(203, "alice \"song.mp3\""));
  EXPECT_EQ(leech.frames(2, 10s),
            (std::vector<Frame>{{609, "alice \"song.mp3\""},
                                {404, "You are a Leech. This server does not allow Leech users "
                                      "to request downloads"}}));

  // bob browses alice directly: the request reaches her, her acceptance reaches him.
  bob.send(frame_bytes(640, "alice"));
  EXPECT_EQ(alice.frames(1, 10s), (std::vector<Frame>{{640, "bob"}}));
  alice.send(frame_bytes(641, "bob"));
  expect_next_frame(bob, 641, "alice ", " " + alice_port);

  // Nothing else reached anyone, and everyone stays logged in.
  EXPECT_TRUE(alice.frames(1, 200ms).empty());
  EXPECT_TRUE(leech.frames(1, 100ms).empty());
  EXPECT_FALSE(alice.closed_within(100ms));
  EXPECT_FALSE(bob.closed_within(100ms));
  EXPECT_FALSE(leech.closed_within(100ms));
}

} // namespace
} // namespace kestrum::e2e
