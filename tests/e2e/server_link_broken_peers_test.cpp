// A real south.example against link trouble that users must not feel: a scripted peer
// that sends bytes that are no frame right after its login, and a stored row whose
// passwords were sealed under another installation secret (south starts without its
// links and still serves logins).

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/linked_servers_fixture.hpp"
#include "e2e/open_nap_client.hpp"
#include "e2e/open_nap_server.hpp"
#include "e2e/serve_support.hpp"

namespace kestrum::e2e {
namespace server_link_broken_test {
namespace {

using namespace std::chrono_literals;

constexpr unsigned short kPeerPort = 7777;
const std::string kPeerPassword = "peer-secret";

// The opener and the login of peer.example, build 19 without the TLS signal.
std::string peer_login() {
  return link_frame_bytes(920, "00") +
         link_frame_bytes(8000, "peer.example 7777 peer.example 19 4242 PeerConsole \"Peer 1.0\" "
                                "PeerConsole 4242");
}

// South with a row for peer.example (password, no pin, not dialled) and two users on it.
class BrokenPeersEndToEnd : public SouthUsersTest {
protected:
  void start_south(const LinkRow& row) {
    south_ = &add_server("south.example", "SouthConsole", 2000);
    LinkedServer peer;
    peer.name = "peer.example";
    configure_link(*south_, peer, row, kPeerPort);
    start(*south_);
    log_in_users();
  }

  static LinkRow peer_row() { return scripted_peer_row(kPeerPassword); }
};

TEST_F(BrokenPeersEndToEnd, BytesThatAreNoFrameAfterTheLoginAreClosed) {
  start_south(peer_row());
  const std::vector<std::string> garbage = {
      std::string("\xff\xfe\x00\x01 no frame at all", 20), // a length beyond the limit
      std::string("\x00\x01", 2),                          // a header cut short
  };
  for (const std::string& bytes : garbage) {
    Client peer(south_->port, true);
    peer.send(peer_login() + bytes);
    EXPECT_TRUE(peer.closed_within(10s));
    for (const Frame& frame : peer.frames(8, 0ms)) {
      EXPECT_NE(frame.type, 8001) << "a peer that proved nothing is not linked";
    }
    users_still_chat();
  }
  EXPECT_EQ(south_->err().find("KESTRUM_TASK_FAILED"), std::string::npos) << south_->err();
}

TEST_F(BrokenPeersEndToEnd, ARowSealedUnderAnotherSecretLeavesLinksOffAndLoginsOn) {
  LinkRow row = peer_row();
  row.sealing_secret = std::string(32, 'q');
  start_south(row);
  EXPECT_TRUE(wait_for_count(
      *south_, "KESTRUM_SERVER_LINKS_DEGRADED error_id=linked-server-settings-unavailable", 1))
      << south_->err();
  users_still_chat();
  // Without its links south links to nobody.
  Client peer(south_->port, true);
  peer.send(peer_login());
  EXPECT_TRUE(peer.closed_within(10s));
  for (const Frame& frame : peer.frames(8, 0ms)) {
    EXPECT_NE(frame.type, 8001);
  }
}

} // namespace
} // namespace server_link_broken_test
} // namespace kestrum::e2e
