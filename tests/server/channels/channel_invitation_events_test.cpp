/*
 * Follows an invitation from the request to its use, with the invite, join, forget and member-name
 * events run on the command bench. An invitation that reaches a local user queues two frames to
 * that user and notes the channel under the nick in a memo; a join by digits takes the channel
 * from there, and the forget event removes the note. A user known only through the network
 * directory is reached through the link relay instead, with no note kept here. The inviter's empty
 * answer does not tell whether anyone was reached, so the tests look at the target's queue, the
 * memo and the relay.
 */
#include "channels/channel_invitation_events.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "channels/channel_membership_events.hpp"
#include "channels/timed_nick_memo.hpp"
#include "core/unix_time.hpp"
#include "delivery/directory/network_user_directory.hpp"
#include "server/channels/channel_command_bench.hpp"
#include "server/support/recording_link_relay.hpp"

namespace kestrum {
namespace {

using testing::ChannelCommandBench;
using testing::DecodedFrame;
using Frames = std::vector<DecodedFrame>;

class ChannelInvitationEventsTest : public ::testing::Test {
protected:
  ChannelInvitationEventsTest() {
    // The runtime and the fixture share this one memo, so a test reads exactly what the events
    // wrote.
    b.runtime.invitation_memo = memo;
    plain = b.user("plain", UserLevel::User);
    mod = b.user("mod", UserLevel::Moderator);
    admin = b.user("admin", UserLevel::Admin);
    bob = b.user("bob", UserLevel::User);
    quiet = b.user("quiet", UserLevel::User, protocol::kUserModeError);
    // Only mod is a member, which makes plain an inviter from outside and mod a target who is
    // already there.
    b.join(mod, "#Room");
  }

  // A 10210 request: channel first, then the invited nick.
  std::optional<Frames> invite(const std::string& payload, const SessionHandle& who,
                               std::uint16_t type = 10210) {
    return b.send(run_channel_invite_event, SessionEventKind::ChannelInvite, type, payload, who);
  }
  std::optional<Frames> join(const std::string& channel, const SessionHandle& who) {
    return b.send(run_channel_join_event, SessionEventKind::ChannelJoin, 400, channel, who);
  }
  std::optional<std::string> remembered(const std::string& nick) {
    // The memo is asked as of the present time; a clock that cannot be read counts as 0.
    return memo->recall(nick, unix_now().value_or(0));
  }

  ChannelCommandBench b;
  std::shared_ptr<TimedNickMemo> memo = std::make_shared<TimedNickMemo>();
  SessionHandle plain, mod, admin, bob, quiet;
};

TEST_F(ChannelInvitationEventsTest, AVisibleChannelNeedsNoMembershipToInviteInto) {
  EXPECT_EQ(invite("#room bob", plain), Frames{});
  EXPECT_EQ(b.received(bob), (Frames{{404, "You were invited to channel #Room by plain"},
                                     {430, "plain #Room \"Welcome to the #Room channel.\" 0 0"}}));
  // The nick is found whatever its case, and the note holds the channel's display name, not the
  // "#room" of the request.
  EXPECT_EQ(remembered("BOB"), "#Room");
  // The 430 layout names the invited user first.
  EXPECT_EQ(invite("bob #room", plain, 430), Frames{});
  EXPECT_EQ(b.received(bob).size(), 2U);
}

TEST_F(ChannelInvitationEventsTest, AHiddenChannelAsksForStandingAndLevel) {
  b.join(admin, "#Hidden");
  ASSERT_TRUE(b.channels->apply_channel_modes("#hidden", ChannelModes::kPrivate, false));
  // The channel is now private and has a minimum level of 3. Neither plain nor mod is a member,
  // while admin is one and has the level. The refusal has the same text for both, so it does not
  // say which condition failed.
  ASSERT_TRUE(b.channels->set_min_level("#hidden", 3));
  EXPECT_EQ(invite("#hidden bob", plain), (Frames{{404, "permission denied"}}));
  EXPECT_EQ(invite("#hidden bob", mod), (Frames{{404, "permission denied"}}));
  // This also empties the queue, so the two frames counted below come from admin's invitation
  // alone.
  EXPECT_TRUE(b.received(bob).empty());
  EXPECT_EQ(invite("#hidden bob", admin), Frames{});
  EXPECT_EQ(b.received(bob).size(), 2U);
  EXPECT_EQ(remembered("bob"), "#Hidden");
}

TEST_F(ChannelInvitationEventsTest, RefusalsAndTargetsThatGetNothing) {
  // An empty frame list is an answer that says nothing. An unknown nick, a nick that is not valid
  // text and a channel name of 33 characters all end that way for plain, who has errors turned on;
  // for the quiet user it is the muted form of "Invalid arguments".
  const struct {
    std::string payload;
    SessionHandle* who;
    std::optional<Frames> answer;
  } cases[] = {
      {"#room mod", &plain, Frames{{404, "mod is already in channel #Room."}}},
      {"#room", &plain, Frames{{404, "Invalid arguments"}}},
      {"#room", &quiet, Frames{}},
      {"#room nobody", &plain, Frames{}},
      {"#room \xff", &plain, Frames{}},
      {std::string(33, 'x') + " bob", &plain, Frames{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(invite(c.payload, *c.who), c.answer);
  }
  EXPECT_TRUE(b.received(mod).empty());
  EXPECT_TRUE(b.received(bob).empty());
  // None of the cases left a note, so the one found below can only come from the invitation to
  // "#Later".
  EXPECT_FALSE(remembered("bob"));
  // A channel that does not exist yet is invited into under its lower-case name.
  EXPECT_EQ(invite("#Later bob", plain), Frames{});
  EXPECT_EQ(remembered("bob"), "#later");
}

// A user behind a server link is invited through the links: the request goes out once,
// under its own type with the inviter in front, and the inviter is answered nothing. A
// local target, or one already in the channel there, sends nothing to the links.
TEST_F(ChannelInvitationEventsTest, AUserBehindALinkIsInvitedThroughTheLinks) {
  const auto relay = std::make_shared<testing::RecordingLinkRelay>();
  b.runtime.link_command_relay->hook = relay;
  auto directory = std::make_shared<NetworkUserDirectory>();
  NetworkUserView remote;
  // No session on the bench has this name. The directory entry with its link number is all that
  // makes it a target, and it is found in lower case too.
  remote.name = "Faraway";
  remote.link_id = 1;
  (void)directory->upsert_remote_user(remote, nullptr);
  b.runtime.user_directory = directory;

  EXPECT_EQ(invite("#room faraway", plain), Frames{});
  EXPECT_EQ(invite("faraway #room", plain, 430), Frames{});
  // Each entry is the type, the inviter and then the two names in the order that type uses:
  // channel first for 10210, nick first for 430.
  EXPECT_EQ(relay->channel_texts, (std::vector<std::string>{"10210 plain #room faraway", "430 plain faraway #room"}));
  EXPECT_FALSE(remembered("faraway")) << "its own server remembers it";

  // Emptied so that the final check speaks only for the two local targets.
  relay->channel_texts.clear();
  EXPECT_EQ(invite("#room bob", plain), Frames{});
  EXPECT_EQ(invite("#room mod", plain), (Frames{{404, "mod is already in channel #Room."}}));
  EXPECT_TRUE(relay->channel_texts.empty());
}

TEST_F(ChannelInvitationEventsTest, TheLatestInvitationIsJoinedByDigitsUntilForgotten) {
  b.join(mod, "#Other");
  ASSERT_EQ(invite("#room bob", mod), Frames{});
  ASSERT_EQ(invite("#other bob", mod), Frames{});
  (void)b.received(bob);
  // The digits do not count invitations: bob has two and "12" still leads to the latest one,
  // "#Other".
  ASSERT_TRUE(join("12", bob));
  EXPECT_TRUE(*b.channels->is_member_session("#other", bob));
  EXPECT_FALSE(*b.channels->is_member_session("#room", bob));

  // Writes a fresh note, so the empty recall after the forget event shows that the event removed
  // it.
  ASSERT_EQ(invite("#room bob", mod), Frames{});
  // The payload is empty because the nick to forget is that of the session that sends the event.
  EXPECT_EQ(b.send(run_forget_invitation_event, SessionEventKind::ForgetInvitation, 432, "", bob),
            Frames{});
  EXPECT_FALSE(remembered("bob"));
  // The digits are now a channel name, which a User may not create.
  EXPECT_EQ(join("12", bob), (Frames{{404, "You are not allowed to create channels."}}));
  EXPECT_FALSE(*b.channels->is_member_session("#room", bob));
}

TEST_F(ChannelInvitationEventsTest, TheMembershipQuestionAnswersTheDisplayName) {
  // The event is built by hand because its reply is plain text blocks and not the frames that the
  // bench's send reads back. A missing reply and one without blocks both give an empty list.
  const auto ask = [&](const std::string& channel, const SessionHandle& who) {
    SessionEvent event(SessionEventKind::ChannelMemberName, TextEventContent{channel});
    event.session = who;
    // The sender moves into the event and the receiver stays here. The event is run to its end
    // before the wait, so the wait does not depend on a handler still to be started.
    auto [sender, receiver] = make_one_shot<SessionReplyBlocks>(b.io.get_executor());
    event.reply = std::move(sender);
    (void)testing::run_coro(
        b.io, [&] { return run_channel_member_name_event(b.runtime, nullptr, std::move(event)); });
    auto blocks = testing::run_coro(b.io, [&] { return receiver.wait(); });
    std::vector<std::string> texts;
    for (const auto& block : blocks.value_or(SessionReplyBlocks{})) {
      // The text is copied into a string, as the view points into blocks that end with this call.
      texts.emplace_back(block.view());
    }
    return texts;
  };
  EXPECT_EQ(ask("#ROOM", mod), std::vector<std::string>{"#Room"});
  // Someone who is not a member gets the same empty reply as for a channel that does not exist, a
  // name of 33 characters or one with a line feed.
  EXPECT_TRUE(ask("#room", plain).empty());
  EXPECT_TRUE(ask("#none", mod).empty());
  EXPECT_TRUE(ask(std::string(33, 'r'), mod).empty());
  EXPECT_TRUE(ask("#ro\nom", mod).empty());
}

} // namespace
} // namespace kestrum
