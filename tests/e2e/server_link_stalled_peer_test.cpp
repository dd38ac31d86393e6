// A real south.example and a scripted peer that links, announces one user of its own and
// then stops reading, with a receive window of a few KiB. A third user on south floods
// that remote user with private messages, which only the peer's link carries: south's
// send loop stops making progress, south closes the link (the remote user is gone for
// south's users), and two other users on south chat the whole time, every line arriving.

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "e2e/linked_servers_fixture.hpp"
#include "e2e/open_nap_client.hpp"
#include "e2e/open_nap_server.hpp"
#include "e2e/serve_support.hpp"

namespace kestrum::e2e {
namespace server_link_stalled_test {
namespace {

using namespace std::chrono_literals;

constexpr unsigned short kPeerPort = 7777;
constexpr int kPeerId = 4242;
const std::string kPeerPassword = "peer-secret";

// A link connection to south whose receive buffer is fixed at `receive_buffer` bytes
// before it connects, so that the window it offers stays that small.
Client small_window_peer(unsigned short port, int receive_buffer) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer), 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  return Client::adopt(fd, true);
}

// Whether `client` is told, within 30 s, that `nick` is online (a 604 for the nick).
::testing::AssertionResult online(Client& client, const std::string& nick) {
  return whois_becomes(client, nick, "");
}

class StalledPeerEndToEnd : public LinkedServersTest {
protected:
  void SetUp() override {
    south_ = &add_server("south.example", "SouthConsole", 2000);
    LinkedServer peer;
    peer.name = "peer.example";
    configure_link(*south_, peer, scripted_peer_row(kPeerPassword), kPeerPort);
    // The flooding user sends far faster than a person types.
    sqlite_exec(south_->database(), no_chat_flood_sql());
    start(*south_);
    alice_.emplace(south_->port);
    ASSERT_EQ(login_answer(*alice_, "alice", "x"), 3) << south_->err();
    bob_.emplace(south_->port);
    ASSERT_EQ(login_answer(*bob_, "bob", "x"), 3) << south_->err();
    carol_.emplace(south_->port);
    ASSERT_EQ(login_answer(*carol_, "carol", "x"), 3) << south_->err();
  }

  // Links the scripted peer.example (build 19, plain) by password, reads south's sync to
  // its closing 214 and sends its own: one user, remo, then the enveloped 214 that ends it.
  std::optional<Client> linked_peer(int receive_buffer) {
    Client peer = small_window_peer(south_->port, receive_buffer);
    peer.send(link_frame_bytes(920, "00") +
              link_frame_bytes(8000, "peer.example 7777 peer.example 19 " + std::to_string(kPeerId) +
                                         " PeerConsole \"Peer 1.0\" PeerConsole " +
                                         std::to_string(kPeerId)));
    const std::vector<Frame> challenge = peer.frames(1, 10s);
    if (challenge.size() != 1 || challenge[0].type != 8005) {
      return std::nullopt;
    }
    peer.send(link_frame_bytes(8006, md5_upper_hex(challenge[0].payload + kPeerPassword)));
    if (!admitted_through_sync_end(peer)) {
      return std::nullopt;
    }
    const std::string id = std::to_string(kPeerId);
    peer.send(link_frame_bytes(8012, "remo pw \"Peer client 1.0\" 1 0 0 0 0 0 0 0 0 0 0 " + id + " 0 0") +
              link_frame_bytes(8003, "214 " + id + " 0 0 0"));
    return peer;
  }

  // Alice and bob each send one line to the other and each line arrives.
  void users_chat(int round) {
    const std::string text = "line " + std::to_string(round);
    alice_->send(frame_bytes(205, "bob " + text));
    EXPECT_EQ(bob_->frames(1, 20s), (std::vector<Frame>{{205, "alice " + text}})) << south_->err();
    bob_->send(frame_bytes(205, "alice " + text));
    EXPECT_EQ(alice_->frames(1, 20s), (std::vector<Frame>{{205, "bob " + text}})) << south_->err();
  }

  LinkedServer* south_ = nullptr;
  std::optional<Client> alice_;
  std::optional<Client> bob_;
  std::optional<Client> carol_;
};

TEST_F(StalledPeerEndToEnd, APeerThatStopsReadingIsClosedWhileUsersChat) {
  std::optional<Client> peer = linked_peer(4096);
  ASSERT_TRUE(peer.has_value()) << south_->err();
  ASSERT_TRUE(online(*carol_, "remo")) << south_->err();

  // From here on the peer reads nothing. Carol floods remo in rounds; after each round
  // alice and bob chat, until south tells carol that remo is gone.
  const std::string line = "remo " + std::string(2000, 'f');
  const std::string round_bytes = [&] {
    std::string bytes;
    for (int i = 0; i < 64; ++i) {
      bytes += frame_bytes(205, line);
    }
    return bytes;
  }();
  const Frame gone{404, "user remo is not online"};
  bool closed = false;
  int round = 0;
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (!closed && std::chrono::steady_clock::now() < deadline) {
    carol_->send(round_bytes);
    users_chat(++round);
    for (const Frame& frame : carol_->until_quiet(50ms)) {
      closed = closed || frame == gone;
    }
  }
  ASSERT_TRUE(closed) << "after " << round << " rounds\n" << south_->err();

  // The peer, reading again, finds carol's lines that got through before its connection
  // ended; users go on as before.
  EXPECT_TRUE(peer->closed_within(30s));
  const std::vector<Frame> delivered = peer->frames(1'000'000, 0ms);
  EXPECT_TRUE(std::ranges::any_of(delivered, [](const Frame& frame) {
    return frame.payload.find(std::string(2000, 'f')) != std::string::npos;
  })) << delivered.size() << " frames";
  users_chat(++round);
  EXPECT_EQ(south_->err().find("KESTRUM_TASK_FAILED"), std::string::npos) << south_->err();
}

} // namespace
} // namespace server_link_stalled_test
} // namespace kestrum::e2e
