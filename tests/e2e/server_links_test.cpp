// Two real servers linked over loopback: north.example dials south.example over mutual
// TLS with pinned certificates and authenticates by password; the link comes up on both
// sides, comes back after each restart of south, and is refused with its line when the
// pin is wrong.

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "e2e/linked_servers_fixture.hpp"
#include "e2e/open_nap_client.hpp"

namespace kestrum::e2e {
namespace {

using namespace std::chrono_literals;

std::string tls_line(const std::string& direction, const LinkedServer& peer) {
  return "KESTRUM_SERVER_LINK_TLS_ESTABLISHED direction=" + direction + " host=" + peer.name +
         " port=" + std::to_string(peer.port) + "\n";
}

std::string dialect_line(const std::string& direction, const LinkedServer& peer) {
  return "KESTRUM_SERVER_LINK_DIALECT direction=" + direction + " host=" + peer.name +
         " port=" + std::to_string(peer.port) + " network_build=19 dialect=Kestrum";
}

class ServerLinksEndToEnd : public LinkedServersTest {
protected:
  // north dials south; south keeps a row for north without dialling it itself.
  void link_north_to_south(const LinkRow& north_row = {}) {
    north_ = &add_server("north.example", "NorthConsole");
    south_ = &add_server("south.example", "SouthConsole");
    link(*north_, *south_, north_row);
  }

  LinkedServer* north_ = nullptr;
  LinkedServer* south_ = nullptr;
};

TEST_F(ServerLinksEndToEnd, NorthLinksToSouthOverPinnedTlsAndUsersOnSouthChat) {
  link_north_to_south();
  start(*south_);
  Client alice(south_->port);
  ASSERT_EQ(login_answer(alice, "alice", "x"), 3) << south_->err();
  Client bob(south_->port);
  ASSERT_EQ(login_answer(bob, "bob", "x"), 3) << south_->err();
  start(*north_);

  EXPECT_TRUE(wait_for_count(*north_, tls_line("outbound", *south_), 1)) << north_->err();
  EXPECT_TRUE(wait_for_count(*south_, tls_line("inbound", *north_), 1)) << south_->err();
  EXPECT_TRUE(wait_for_count(*north_, dialect_line("outbound", *south_), 1)) << north_->err();
  EXPECT_TRUE(wait_for_count(*south_, dialect_line("inbound", *north_), 1)) << south_->err();

  alice.send(frame_bytes(205, "bob hello over a linked server"));
  EXPECT_EQ(bob.frames(1, 10s), (std::vector<Frame>{{205, "alice hello over a linked server"}}));
  for (const LinkedServer* server : {north_, south_}) {
    EXPECT_EQ(server->err().find("KESTRUM_SERVER_LINK_REJECTED"), std::string::npos) << server->err();
    EXPECT_EQ(server->err().find("KESTRUM_TASK_FAILED"), std::string::npos) << server->err();
  }
}

TEST_F(ServerLinksEndToEnd, AWrongPinIsRefusedAsAFingerprintMismatch) {
  LinkRow wrong_pin;
  wrong_pin.pin_override = std::string(64, 'a');
  link_north_to_south(wrong_pin);
  start(*south_);
  start(*north_);
  const std::string refused = "KESTRUM_SERVER_LINK_REJECTED error_id=link-tls-fingerprint-mismatch "
                              "direction=outbound host=south.example port=" +
                              std::to_string(south_->port) + "\n";
  EXPECT_TRUE(wait_for_count(*north_, refused, 1)) << north_->err();
  EXPECT_EQ(north_->err().find(tls_line("outbound", *south_)), std::string::npos) << north_->err();
}

TEST_F(ServerLinksEndToEnd, NorthLinksAgainAfterEachOfTenRestartsOfSouth) {
  link_north_to_south();
  start(*south_);
  start(*north_);
  const std::string established = tls_line("outbound", *south_);
  ASSERT_TRUE(wait_for_count(*north_, established, 1)) << north_->err();
  for (std::size_t restart = 1; restart <= 10; ++restart) {
    SCOPED_TRACE("restart " + std::to_string(restart));
    // A link that lasted its reconnect interval (1 s) is dialled again after about that
    // interval; shorter ones back off further each time.
    std::this_thread::sleep_for(1200ms);
    stop(*south_);
    start(*south_);
    // A reservation or session of the link that south's stop ended would keep north from
    // dialling again.
    ASSERT_TRUE(wait_for_count(*north_, established, restart + 1)) << north_->err();
    ASSERT_TRUE(wait_for_count(*south_, tls_line("inbound", *north_), 1)) << south_->err();
  }
  EXPECT_EQ(north_->err().find("KESTRUM_SERVER_LINK_CLEANUP_DEGRADED"), std::string::npos)
      << north_->err();
}

} // namespace
} // namespace kestrum::e2e
