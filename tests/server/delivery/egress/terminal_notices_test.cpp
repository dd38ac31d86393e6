/*
 * Exercises notices about a user's standing in a channel. The user's terminals are looked up by
 * name and those whose memberships include the channel get the notice, as an error message or as a
 * public message depending on the mode. The result tells whether anything was sent, so an unusable
 * channel name or missing memberships give false and leave the outboxes empty.
 */
#include "delivery/egress/terminal_notices.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/delivery/transfer_fixture.hpp"

namespace kestrum {
namespace {

using testing::DecodedFrame;
using NoticeFrames = std::vector<DecodedFrame>;

TEST(TerminalNotices, ChannelNoticesReachTheTerminalsInTheChannel) {
  struct Case {
    const char* what;
    std::string channel;
    std::uint8_t mode;
    bool sent;
  };
  const Case cases[] = {
      {"the channel in another letter case, as an error message", "#MUSIC", 0, true},
      {"as a public message from Server", "#music", 1, true},
      {"a name of 33 bytes sends nothing", std::string(33, 'x'), 0, false},
      {"a name holding a line feed sends nothing", "#mu\nsic", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh world for each case, so no frames are left over from the one before.
    TransferWorld world;
    // Three terminals of one user: two are in the channel, under different spellings and beside
    // another channel, and one is elsewhere. Membership is decided per terminal and not per user.
    const TestTerminal in_one = world.connect({.name = "ann", .account = test_account(1)});
    const TestTerminal out = world.connect({.name = "ann", .account = test_account(1)});
    const TestTerminal in_two = world.connect({.name = "ann", .account = test_account(1)});
    FakeMemberships channels;
    channels.channels[in_one.handle] = {"#Music"};
    channels.channels[in_two.handle] = {"#other", "#music"};
    channels.channels[out.handle] = {"#other"};

    const bool delivered = notify_channel_voice_to_terminals(
        world.egress, &channels, "ANN", c.channel, VoiceNotice::GrantedByOperator, "op",
        ProtocolLanguage::English, c.mode);
    EXPECT_EQ(delivered, c.sent);
    // The notice repeats the channel as the caller spelled it, "#MUSIC" in the first case, and not
    // as the membership has it.
    const std::string text = "Operator op gave you permission to speak on channel " + c.channel + ".";
    // Mode 0 gives a 404 with the bare text; mode 1 a 403 that puts the channel and "Server" in
    // front of it.
    const NoticeFrames expected =
        !c.sent ? NoticeFrames{}
                : NoticeFrames{c.mode == 0 ? DecodedFrame{404, text}
                                           : DecodedFrame{403, c.channel + " Server " + text}};
    EXPECT_EQ(in_one.take_frames(), expected);
    EXPECT_EQ(in_two.take_frames(), expected);
    EXPECT_TRUE(out.take_frames().empty());
  }
}

TEST(TerminalNotices, OperatorNoticesReachTheTerminalsInTheChannel) {
  TransferWorld world;
  const TestTerminal ann = world.connect({.name = "ann"});
  FakeMemberships channels;
  channels.channels[ann.handle] = {"#music"};
  // False selects the wording for a lost operator status.
  EXPECT_TRUE(notify_channel_operator_to_terminals(world.egress, &channels, "ann", "#music", false,
                                                   ProtocolLanguage::English, 0));
  EXPECT_EQ(ann.take_frames(),
            (NoticeFrames{{404, "You are no longer operator on channel #music."}}));
  // Without readable memberships nobody qualifies.
  EXPECT_FALSE(notify_channel_operator_to_terminals(world.egress, nullptr, "ann", "#music", true,
                                                    ProtocolLanguage::English, 0));

}

} // namespace
} // namespace kestrum
