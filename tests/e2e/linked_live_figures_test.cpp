// The administration's live figures of a server with a linked peer: the realtime metrics
// count the linked network as both servers, with the peer's users in it, once the link
// has synchronised.

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "e2e/linked_servers_fixture.hpp"
#include "e2e/open_nap_client.hpp"
#include "e2e/serve_support.hpp"

namespace kestrum::e2e {
namespace linked_live_figures_test {
namespace {

using namespace std::chrono_literals;

class LinkedLiveFiguresEndToEnd : public NorthSouthLinkedTest {};

TEST_F(LinkedLiveFiguresEndToEnd, TheLinkedNetworkCountsThePeerAndItsUsers) {
  start(*south_);
  Client bob(south_->port);
  log_in(bob, "bob", *south_);
  start(*north_);
  ASSERT_TRUE(wait_for_count(*north_, "KESTRUM_SERVER_LINK_DIALECT direction=outbound host=south.example", 1))
      << north_->err();

  const unsigned short admin = listening_port(north_->err());
  ASSERT_NE(admin, 0) << north_->err();
  HttpStream metrics(admin, "GET /api/v1/realtime/metrics HTTP/1.1\r\nHost: 127.0.0.1:" +
                                std::to_string(admin) + "\r\n\r\n");
  // The samples before the link's sync know north alone; a later one has south's row.
  const std::string linked = "\"linkedNetwork\":{\"servers\":2,";
  ASSERT_TRUE(metrics.read_until(linked, 60s)) << metrics.received() << north_->err();
  const std::string& received = metrics.received();
  const std::string section = received.substr(received.rfind(linked));
  const std::string shares = section.substr(0, section.find(']') + 1);
  // North's own row first, then south's, which holds bob at least.
  EXPECT_NE(shares.find("\"local\":true}"), std::string::npos) << shares;
  const std::size_t remote = shares.find("\"local\":false}");
  ASSERT_NE(remote, std::string::npos) << shares;
  const std::size_t users = shares.rfind("\"users\":", remote);
  ASSERT_NE(users, std::string::npos) << shares;
  EXPECT_GE(std::stoull(shares.substr(users + 8)), 1U) << shares;
}

} // namespace
} // namespace linked_live_figures_test
} // namespace kestrum::e2e
