// Channel moderation against the real `serve` on loopback: a seeded Moderator creates a
// registered channel, sets its topic, limit and modes, bans a user whose join is then
// refused, and drops a dynamic channel whose members are told; after a restart the
// registered channel still has its topic, modes and bans.

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/open_nap_client.hpp"
#include "e2e/open_nap_server.hpp"

namespace kestrum::e2e {
namespace {

using namespace std::chrono_literals;

class OpenNapChannelModerationEndToEnd : public OpenNapServerTest {
protected:
  void SetUp() override {
    start_server("open-nap-channel-moderation", [](unsigned short port) {
      return open_nap_settings_sql(port, R"(Line one\nLine two)") +
             "UPDATE channel_runtime_policy SET allow_dynamic_create = 1;" +
             registered_account_sql("5A000000000000000000000000000012", "Mod", 2);
    });
  }

  // Logs `nick` in and reads the greeting of five frames.
  void log_in(Client& client, const std::string& nick, const std::string& password = "x") {
    ASSERT_TRUE(client.connected());
    client.send(frame_bytes(2, nick + " " + password + " 6699 \"e2e client 1.0\" 3"));
    ASSERT_EQ(client.frames(5, 20s).size(), 5U) << server_->err_so_far();
  }

  static bool holds(const std::vector<Frame>& frames, const Frame& wanted) {
    for (const Frame& frame : frames) {
      if (frame == wanted) {
        return true;
      }
    }
    return false;
  }
};

TEST_F(OpenNapChannelModerationEndToEnd, AModeratorRunsARegisteredChannelThatSurvivesARestart) {
  {
    Client mod(port_);
    Client troll(port_);
    Client alice(port_);
    log_in(mod, "Mod", "e2e-secret");
    log_in(troll, "troll");
    log_in(alice, "alice");

    mod.send(frame_bytes(8114, "#lounge"));
    const std::vector<Frame> created = mod.drain();
    EXPECT_TRUE(holds(created, Frame{404, "Moderator Mod created channel #lounge."}))
        << server_->err_so_far();
    mod.send(frame_bytes(410, "#lounge A quiet place"));
    mod.send(frame_bytes(826, "#lounge 20"));
    mod.send(frame_bytes(10209, "#lounge +m"));
    EXPECT_TRUE(holds(mod.drain(), Frame{404, "mode for channel #lounge MODERATED REGISTERED"}));
    mod.send(frame_bytes(422, "#lounge troll"));
    EXPECT_TRUE(holds(mod.drain(), Frame{404, "Mod banned troll!* on #lounge"}));

    troll.send(frame_bytes(400, "#lounge"));
    const std::vector<Frame> refused = troll.drain();
    EXPECT_FALSE(holds(refused, Frame{405, "#lounge"}));

    alice.send(frame_bytes(400, "#dyn"));
    ASSERT_TRUE(holds(alice.drain(), Frame{405, "#dyn"}));
    mod.send(frame_bytes(10207, "#dyn closing"));
    EXPECT_TRUE(holds(alice.drain(), Frame{401, "#dyn"}));
    EXPECT_TRUE(holds(mod.drain(), Frame{404, "Mod dropped channel #dyn: closing"}));
  }
  restart_server();

  Client mod(port_);
  log_in(mod, "Mod", "e2e-secret");
  mod.send(frame_bytes(617, ""));
  EXPECT_TRUE(holds(mod.drain(), Frame{618, "#lounge 0 A quiet place"}));
  mod.send(frame_bytes(10209, "#lounge"));
  EXPECT_EQ(mod.drain(),
            (std::vector<Frame>{{404, "mode for channel #lounge MODERATED REGISTERED"}}));
  mod.send(frame_bytes(420, "#lounge"));
  EXPECT_EQ(mod.drain(), (std::vector<Frame>{{421, "#lounge troll!*"}, {420, "#lounge"}}));
  Client troll(port_);
  log_in(troll, "troll");
  troll.send(frame_bytes(400, "#lounge"));
  EXPECT_FALSE(holds(troll.drain(), Frame{405, "#lounge"}));
}

} // namespace
} // namespace kestrum::e2e
