// A channel shared across a guild pair: alice and dora on north and bob on south sit in
// one channel, see each other join and leave, and their lines and emotes cross both ways;
// bob's invitation reaches alice, and hers of bob into a channel he is in is refused.

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/guild_pair.hpp"
#include "e2e/open_nap_client.hpp"
#include "e2e/serve_support.hpp"

namespace kestrum::e2e {
namespace {

using namespace std::chrono_literals;

const std::string kChannelsPairKey = "north and south share this key!!";

bool holds_type_naming(const std::vector<Frame>& frames, std::uint16_t type, const std::string& prefix) {
  return std::ranges::any_of(frames, [&](const Frame& frame) {
    return frame.type == type && frame.payload.starts_with(prefix);
  });
}

class GuildChannelsEndToEnd : public GuildPairTest {};

TEST_F(GuildChannelsEndToEnd, JoinsLinesEmotesAndInvitesCrossThePair) {
  both_servers_sql_ = "UPDATE channel_runtime_policy SET allow_dynamic_create = 1;";
  ASSERT_NO_FATAL_FAILURE(start_connected_pair("guild-pair-channels", kChannelsPairKey));
  Client alice(north_.port);
  ASSERT_EQ(login_answer(alice, "alice", "anything"), 3);
  Client dora(north_.port);
  ASSERT_EQ(login_answer(dora, "dora", "anything"), 3);
  Client bob(south_.port);
  ASSERT_EQ(login_answer(bob, "bob", "anything"), 3);
  for (const char* nick : {"alice", "dora"}) { // the announcements cross
    ASSERT_TRUE(wait_until_online(bob, nick));
  }
  ASSERT_TRUE(wait_until_online(alice, "bob"));

  // A peer's user joins a channel that exists here (a guild member alone never keeps a
  // channel, so dora holds north's): bob joins after dora, alice after bob.
  dora.send(frame_bytes(400, "#lounge"));
  ASSERT_TRUE(holds_frame(dora.drain(), Frame{405, "#lounge"}));
  bob.send(frame_bytes(400, "#lounge"));
  ASSERT_TRUE(holds_frame(bob.drain(), Frame{405, "#lounge"}));
  EXPECT_TRUE(holds_type_naming(dora.drain(), 406, "#lounge bob ")) << north_.process->err_so_far();
  alice.send(frame_bytes(400, "#lounge"));
  const std::vector<Frame> joined = alice.drain();
  EXPECT_TRUE(holds_frame(joined, Frame{405, "#lounge"}));
  EXPECT_TRUE(holds_type_naming(joined, 408, "#lounge bob ")) << "bob is listed to a joiner";
  EXPECT_TRUE(holds_type_naming(bob.drain(), 406, "#lounge alice ")) << south_.process->err_so_far();

  alice.send(frame_bytes(402, "#lounge hello south"));
  EXPECT_TRUE(holds_frame(bob.drain(), Frame{403, "#lounge alice hello south"}));
  bob.send(frame_bytes(402, "#lounge hello north"));
  EXPECT_TRUE(holds_frame(alice.drain(), Frame{403, "#lounge bob hello north"}));
  alice.send(frame_bytes(824, "#lounge \"waves\""));
  EXPECT_TRUE(holds_frame(bob.drain(), Frame{824, "#lounge alice \"waves\""}));
  bob.send(frame_bytes(824, "#lounge \"waves back\""));
  EXPECT_TRUE(holds_frame(alice.drain(), Frame{824, "#lounge bob \"waves back\""}));
  (void)dora.until_quiet();

  // Bob invites alice into a channel only south has: she gets the notice, then the 430
  // with the channel as written and an empty topic.
  bob.send(frame_bytes(400, "#den"));
  ASSERT_TRUE(holds_frame(bob.drain(), Frame{405, "#den"}));
  bob.send(frame_bytes(430, "alice #den"));
  const std::vector<Frame> invited = alice.drain();
  ASSERT_EQ(invited.size(), 2u) << north_.process->err_so_far();
  EXPECT_EQ(invited[0].type, 404);
  EXPECT_EQ(invited[1], (Frame{430, "bob #den \"\" 0 0"}));
  // One already in the channel over there is not invited again.
  (void)bob.until_quiet();
  alice.send(frame_bytes(430, "bob #lounge"));
  EXPECT_TRUE(holds_type_naming(alice.drain(), 404, "bob ")) << north_.process->err_so_far();
  EXPECT_TRUE(bob.until_quiet().empty());

  // Bob leaves: north's members see him go.
  bob.send(frame_bytes(401, "#lounge"));
  (void)bob.drain();
  EXPECT_TRUE(holds_type_naming(alice.drain(), 407, "#lounge bob ")) << north_.process->err_so_far();
  stop_pair();
}

// Each server holds a guild member's line to its own channel byte limit, as it holds its
// own members' lines: a line relayed whole reaches south's member cut to south's limit.
TEST_F(GuildChannelsEndToEnd, ALineFromThePeerIsCutToThisServersByteLimit) {
  both_servers_sql_ =
      "UPDATE channel_runtime_policy SET allow_dynamic_create = 1, max_channel_public_bytes = 10;";
  ASSERT_NO_FATAL_FAILURE(start_connected_pair("guild-pair-channel-limit", kChannelsPairKey));
  Client alice(north_.port);
  ASSERT_EQ(login_answer(alice, "alice", "anything"), 3);
  Client bob(south_.port);
  ASSERT_EQ(login_answer(bob, "bob", "anything"), 3);
  ASSERT_TRUE(wait_until_online(bob, "alice"));
  ASSERT_TRUE(wait_until_online(alice, "bob"));
  // bob holds south's channel, so alice's join makes her a guild member of it.
  bob.send(frame_bytes(400, "#lounge"));
  ASSERT_TRUE(holds_frame(bob.drain(), Frame{405, "#lounge"}));
  alice.send(frame_bytes(400, "#lounge"));
  ASSERT_TRUE(holds_frame(alice.drain(), Frame{405, "#lounge"}));
  EXPECT_TRUE(holds_type_naming(bob.drain(), 406, "#lounge alice ")) << south_.process->err_so_far();

  alice.send(frame_bytes(402, "#lounge 0123456789abcdef"));
  const std::vector<Frame> heard = bob.drain();
  EXPECT_TRUE(holds_frame(heard, Frame{403, "#lounge alice 0123456789"}))
      << testing::PrintToString(heard) << south_.process->err_so_far();
  // An emote's words are cut to the limit between its quotes, which it keeps.
  alice.send(frame_bytes(824, "#lounge \"waves at everyone\""));
  EXPECT_TRUE(holds_frame(bob.drain(), Frame{824, "#lounge alice \"waves at e\""}))
      << south_.process->err_so_far();
  stop_pair();
}

} // namespace
} // namespace kestrum::e2e
