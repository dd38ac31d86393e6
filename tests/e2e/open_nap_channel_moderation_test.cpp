// Channel moderation against the real `serve` on loopback: a seeded Moderator creates a
// registered channel, sets its topic, limit and modes, bans a user whose join is then
// refused, and drops a dynamic channel whose members are told; after a restart the
// registered channel still has its topic, modes and bans, and an unban of the ban as the
// list shows it lets the user in again. An operator invites a user
// who joins by the invitation's digits, voices one member of a moderated channel, kicks
// another, and sends a raw private message from inside the channel. A cloaked Moderator
// set to User is no longer cloaked: the plain members' view, their member lists, a later
// joiner's list, the hotlists and whois show him as the User he is; so does an
// unregistered one.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/open_nap_client.hpp"
#include "e2e/open_nap_server.hpp"

namespace kestrum::e2e {
namespace {

using namespace std::chrono_literals;

class OpenNapChannelModerationEndToEnd : public TwoLineMotdServerTest {
protected:
  void SetUp() override {
    start_two_line_motd_server(
        "open-nap-channel-moderation",
        "UPDATE channel_runtime_policy SET allow_dynamic_create = 1;" +
            registered_account_sql("5A000000000000000000000000000012", "Mod", 2) +
            registered_account_sql("5A000000000000000000000000000013", "Boss", 3) +
            registered_account_sql("5A000000000000000000000000000014", "Cleo", 2));
  }
};

TEST_F(OpenNapChannelModerationEndToEnd, AModeratorRunsARegisteredChannelThatSurvivesARestart) {
  {
    Client mod = greeted("Mod", "e2e-secret");
    Client troll = greeted("troll");
    Client alice = greeted("alice");

    mod.send(frame_bytes(8114, "#lounge"));
    const std::vector<Frame> created = mod.drain();
    EXPECT_TRUE(holds_frame(created, Frame{404, "Moderator Mod created channel #lounge."}))
        << server_->err_so_far();
    mod.send(frame_bytes(410, "#lounge A quiet place"));
    mod.send(frame_bytes(826, "#lounge 20"));
    mod.send(frame_bytes(10209, "#lounge +m"));
    EXPECT_TRUE(
        holds_frame(mod.drain(), Frame{404, "mode for channel #lounge MODERATED REGISTERED"}));
    mod.send(frame_bytes(422, "#lounge troll"));
    EXPECT_TRUE(holds_frame(mod.drain(), Frame{404, "Mod banned troll!* on #lounge"}));

    troll.send(frame_bytes(400, "#lounge"));
    const std::vector<Frame> refused = troll.until_quiet();
    EXPECT_FALSE(holds_frame(refused, Frame{405, "#lounge"}));

    alice.send(frame_bytes(400, "#dyn"));
    ASSERT_TRUE(holds_frame(alice.drain(), Frame{405, "#dyn"}));
    mod.send(frame_bytes(10207, "#dyn closing"));
    EXPECT_TRUE(holds_frame(alice.drain(), Frame{401, "#dyn"}));
    EXPECT_TRUE(holds_frame(mod.drain(), Frame{404, "Mod dropped channel #dyn: closing"}));
  }
  restart_server();

  Client mod = greeted("Mod", "e2e-secret");
  mod.send(frame_bytes(617, ""));
  EXPECT_TRUE(holds_frame(mod.drain(), Frame{618, "#lounge 0 A quiet place"}));
  mod.send(frame_bytes(10209, "#lounge"));
  EXPECT_EQ(mod.drain(),
            (std::vector<Frame>{{404, "mode for channel #lounge MODERATED REGISTERED"}}));
  mod.send(frame_bytes(420, "#lounge"));
  EXPECT_EQ(mod.drain(), (std::vector<Frame>{{421, "#lounge troll!*"}, {420, "#lounge"}}));
  Client troll = greeted("troll");
  troll.send(frame_bytes(400, "#lounge"));
  EXPECT_FALSE(holds_frame(troll.until_quiet(), Frame{405, "#lounge"}));

  // The unban names the ban in full, as the ban list shows it; a ban the channel does not
  // hold is refused.
  mod.send(frame_bytes(423, "#lounge nobody!*"));
  EXPECT_EQ(mod.drain(), (std::vector<Frame>{{404, "channel unban failed: no such ban"}}));
  mod.send(frame_bytes(423, "#lounge troll!*"));
  EXPECT_TRUE(holds_frame(mod.drain(), Frame{404, "Mod unbanned troll!* on #lounge"}));
  mod.send(frame_bytes(420, "#lounge"));
  EXPECT_EQ(mod.drain(), (std::vector<Frame>{{420, "#lounge"}}));
  troll.send(frame_bytes(400, "#lounge"));
  EXPECT_TRUE(holds_frame(troll.drain(), Frame{405, "#lounge"}));
}

TEST_F(OpenNapChannelModerationEndToEnd, AnOperatorInvitesVoicesAndKicks) {
  Client mod = greeted("Mod", "e2e-secret");
  Client alice = greeted("alice");
  Client bob = greeted("bob");
  mod.send(frame_bytes(400, "#club"));
  ASSERT_TRUE(holds_frame(mod.drain(), Frame{405, "#club"})) << server_->err_so_far();

  // The invitation shows the channel's topic (empty for a channel no one holds) whichever
  // of the two request forms asked for it, and a join by its digits takes the last one.
  mod.send(frame_bytes(410, "#club cards tonight"));
  (void)mod.until_quiet();
  const struct {
    std::uint16_t type;
    std::string request;
    std::string channel;
    std::string invitation;
  } invitations[] = {
      {430, "alice #nowhere", "#nowhere", "Mod #nowhere \"\" 0 0"},
      {430, "alice #club", "#club", "Mod #club \"cards tonight\" 0 0"},
      {10210, "#club alice", "#club", "Mod #club \"cards tonight\" 0 0"},
  };
  for (const auto& c : invitations) {
    mod.send(frame_bytes(c.type, c.request));
    const std::vector<Frame> invited = frames_until(alice, 430);
    ASSERT_FALSE(invited.empty()) << c.request;
    EXPECT_TRUE(holds_frame(invited, Frame{404, "You were invited to channel " + c.channel + " by Mod"}))
        << c.request << testing::PrintToString(invited);
    EXPECT_EQ(invited.back(), (Frame{430, c.invitation})) << c.type << ' ' << c.request;
  }
  alice.send(frame_bytes(400, "12"));
  EXPECT_TRUE(holds_frame(alice.drain(), Frame{405, "#club"}));
  bob.send(frame_bytes(400, "#club"));
  ASSERT_TRUE(holds_frame(bob.drain(), Frame{405, "#club"}));

  // In a moderated channel only the voiced member is heard.
  mod.send(frame_bytes(10209, "#club +m"));
  mod.send(frame_bytes(10211, "#club alice"));
  EXPECT_TRUE(holds_frame(alice.drain(), Frame{403, "#club Server Operator Mod gave you permission "
                                                    "to speak on channel #club."}));
  (void)mod.until_quiet();
  alice.send(frame_bytes(402, "#club hello"));
  EXPECT_TRUE(holds_frame(bob.drain(), Frame{403, "#club alice hello"}));
  bob.send(frame_bytes(402, "#club anyone?"));
  EXPECT_FALSE(holds_frame(alice.until_quiet(), Frame{403, "#club bob anyone?"}));

  // The kick: the member reads why and then leaves, the others see it.
  mod.send(frame_bytes(829, "#club bob enough"));
  const std::vector<Frame> out = frames_until(bob, 401);
  EXPECT_EQ(std::vector<Frame>(std::ranges::find(out, 403, &Frame::type), out.end()),
            (std::vector<Frame>{{403, "#club Server Mod kicked bob out of channel #club: enough"},
                                {401, "#club"}}));
  const std::vector<Frame> seen = alice.drain();
  EXPECT_TRUE(
      holds_frame(seen, Frame{403, "#club Server Mod kicked bob out of channel #club: enough"}));
  EXPECT_TRUE(std::ranges::any_of(seen, [](const Frame& frame) {
    return frame.type == 407 && frame.payload.starts_with("#club bob ");
  }));

  // A raw frame typed by a Moderator member reaches its target.
  mod.send(frame_bytes(402, "#club >raw 205 bob psst"));
  EXPECT_TRUE(holds_frame(bob.drain(), Frame{205, "Mod psst"}));
}

TEST_F(OpenNapChannelModerationEndToEnd, ACloakedModeratorSetToUserComesBackIntoView) {
  Client boss = greeted("Boss", "e2e-secret");
  Client cleo = greeted("Cleo", "e2e-secret");
  Client alice = greeted("alice");
  cleo.send(frame_bytes(700, "7"));
  for (Client* member : {&cleo, &alice}) {
    member->send(frame_bytes(400, "#club"));
    ASSERT_TRUE(holds_frame(member->drain(), Frame{405, "#club"})) << server_->err_so_far();
  }
  alice.send(frame_bytes(207, "Cleo"));
  EXPECT_EQ(alice.drain(), (std::vector<Frame>{{301, "Cleo"}, {209, "Cleo 7"}}));
  cleo.send(frame_bytes(652, ""));
  EXPECT_TRUE(holds_frame(alice.drain(), Frame{407, "#club Cleo 0 7"}));
  (void)cleo.until_quiet();

  // A User cannot be cloaked: set to User she is uncloaked, and every view shows her again.
  boss.send(frame_bytes(606, "Cleo user"));
  const std::vector<Frame> seen = alice.drain();
  EXPECT_TRUE(holds_frame(seen, Frame{406, "#club Cleo 0 7"})) << server_->err_so_far();
  EXPECT_TRUE(holds_frame(seen, Frame{209, "Cleo 7"})) << ::testing::PrintToString(seen);
  EXPECT_TRUE(holds_frame(cleo.drain(), Frame{404, "You are no longer cloaked."}));
  alice.send(frame_bytes(830, "#club"));
  EXPECT_TRUE(holds_frame(frames_until(alice, 830), Frame{825, "#club Cleo 0 7"}));
  Client carol = greeted("carol");
  carol.send(frame_bytes(400, "#club"));
  EXPECT_TRUE(holds_frame(frames_until(carol, 409), Frame{408, "#club Cleo 0 7"}));
  carol.send(frame_bytes(603, "Cleo"));
  const std::vector<Frame> whois = frames_until(carol, 604);
  ASSERT_FALSE(whois.empty());
  EXPECT_EQ(whois.back().payload.find("loaked"), std::string::npos) << whois.back();
}

TEST_F(OpenNapChannelModerationEndToEnd, ACloakedModeratorUnregisteredComesBackIntoView) {
  Client boss = greeted("Boss", "e2e-secret");
  Client cleo = greeted("Cleo", "e2e-secret");
  Client alice = greeted("alice");
  for (Client* member : {&cleo, &alice}) {
    member->send(frame_bytes(400, "#club"));
    ASSERT_TRUE(holds_frame(member->drain(), Frame{405, "#club"})) << server_->err_so_far();
  }
  cleo.send(frame_bytes(652, ""));
  EXPECT_TRUE(holds_frame(alice.drain(), Frame{407, "#club Cleo 0 3"}));
  (void)cleo.until_quiet();

  // Unregistered, she is a User, and no User is cloaked.
  boss.send(frame_bytes(8124, "Cleo enough"));
  EXPECT_TRUE(holds_frame(alice.drain(), Frame{406, "#club Cleo 0 3"})) << server_->err_so_far();
  EXPECT_TRUE(holds_frame(cleo.drain(), Frame{404, "You are no longer cloaked."}));
  alice.send(frame_bytes(830, "#club"));
  EXPECT_TRUE(holds_frame(frames_until(alice, 830), Frame{825, "#club Cleo 0 3"}));
}

} // namespace
} // namespace kestrum::e2e
