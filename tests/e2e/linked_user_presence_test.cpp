// A user of north seen from south while the two are linked: the login shows in south's
// whois, a channel join in south's member list, and only the last logout takes the user
// off south.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/linked_servers_fixture.hpp"
#include "e2e/open_nap_client.hpp"

namespace kestrum::e2e {
namespace {

using namespace std::chrono_literals;

class LinkedUserPresenceEndToEnd : public LinkedServersTest {
protected:
  void SetUp() override {
    LinkedServersTest::SetUp();
    north_ = &add_server("north.example", "NorthConsole");
    south_ = &add_server("south.example", "SouthConsole");
    configure_link(*north_, *south_, LinkRow{});
    LinkRow south_row;
    south_row.auto_reconnect = false;
    configure_link(*south_, *north_, south_row);
  }

  // Asks `watcher` to look `nick` up until the answer is (or is not) a 604.
  static bool whois_until(Client& watcher, const std::string& nick, bool online) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      watcher.send(frame_bytes(603, nick));
      const std::vector<Frame> answer = watcher.drain(300ms);
      if (!payloads_of(answer, 604).empty() == online) {
        return true;
      }
    }
    return false;
  }

  static bool member_until(Client& watcher, const std::string& channel, const std::string& line) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      watcher.send(frame_bytes(830, channel));
      for (const std::string& member : payloads_of(watcher.drain(300ms), 825)) {
        if (member.starts_with(line)) {
          return true;
        }
      }
    }
    return false;
  }

  LinkedServer* north_ = nullptr;
  LinkedServer* south_ = nullptr;
};

TEST_F(LinkedUserPresenceEndToEnd, ANorthUserIsSeenOnSouthUntilItsLastTerminalEnds) {
  start(*south_);
  Client dave(south_->port);
  ASSERT_EQ(login_answer(dave, "dave", "x"), 3) << south_->err();
  dave.send(frame_bytes(400, "#lounge"));
  (void)dave.drain();
  start(*north_);
  ASSERT_TRUE(wait_for_count(*south_, "KESTRUM_SERVER_LINK_DIALECT direction=inbound", 1))
      << south_->err();

  std::optional<Client> carol(std::in_place, north_->port);
  ASSERT_EQ(login_answer(*carol, "carol", "x"), 3) << north_->err();
  EXPECT_TRUE(whois_until(dave, "carol", true)) << north_->err() << south_->err();

  carol->send(frame_bytes(400, "#lounge"));
  (void)carol->drain();
  EXPECT_TRUE(member_until(dave, "#lounge", "#lounge carol ")) << south_->err();

  carol.reset();
  EXPECT_TRUE(whois_until(dave, "carol", false)) << north_->err() << south_->err();
  EXPECT_FALSE(member_until(dave, "#lounge", "#lounge carol ")) << "the member left with her";
  for (const LinkedServer* server : {north_, south_}) {
    EXPECT_EQ(server->err().find("KESTRUM_TASK_FAILED"), std::string::npos) << server->err();
    EXPECT_EQ(server->err().find("USER_LIFECYCLE_DEGRADED"), std::string::npos) << server->err();
  }
}

} // namespace
} // namespace kestrum::e2e
