/*
 * Drives run_channel_voice_event against a moderated channel and checks two things: the frames
 * answered to the sender and the frames queued for the other sessions. Message type 10211 gives
 * the voice and 10212 takes it away. The fixture logs in the users, joins four sessions to #Room
 * and empties their queues, so a test sees only its own traffic. Reading a queue through
 * b.received() also empties it, so the order of the reads within a test matters.
 */
#include "channels/channel_voice_event.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/channels/channel_command_bench.hpp"

namespace kestrum {
namespace {

using testing::ChannelCommandBench;
using testing::DecodedFrame;
using Frames = std::vector<DecodedFrame>;

TEST(VoiceErrorByte, TheJobsErrorsMapOntoTheCommandsByte) {
  // 0, 1 and 3 keep their value, while the unlisted errors tried here, 4 and 255, fall back to 2.
  const std::vector<std::pair<std::uint8_t, std::uint8_t>> cases = {
      {0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 2}, {255, 2}};
  for (const auto& [job, answered] : cases) {
    SCOPED_TRACE(static_cast<int>(job));
    EXPECT_EQ(voice_error_byte(job), answered);
  }
}

class ChannelVoiceEventTest : public ::testing::Test {
protected:
  ChannelVoiceEventTest() {
    mod = b.user("mod", UserLevel::Moderator);
    plain = b.user("plain", UserLevel::User);
    // Two sessions of one user on the same account. Only the first joins #Room, which lets a test
    // tell a notice to the terminal in the channel from a notice to the user.
    bob = b.user("bob", UserLevel::User, 0, "198.51.100.7", test_account(7));
    bob_away = b.user("bob", UserLevel::User, 0, "198.51.100.7", test_account(7));
    quietmod = b.user("quietmod", UserLevel::Moderator, protocol::kUserModeError);
    for (SessionHandle* who : {&mod, &plain, &bob, &quietmod}) {
      b.join(*who, "#Room");
    }
    // Without this mode the command would be answered with "is not moderated" and no voice would
    // be stored. The lower-case name finds the channel that was joined as #Room.
    EXPECT_TRUE(b.channels->apply_channel_modes("#room", ChannelModes::kModerated, false));
    for (SessionHandle* who : {&mod, &plain, &bob, &quietmod}) {
      (void)b.received(*who);
    }
  }

  // Comparing the result with Frames{} demands an answer that holds no frames; an empty optional
  // would not compare equal.
  std::optional<Frames> voice(const std::string& payload, const SessionHandle& who,
                              std::uint16_t type = 10211,
                              std::optional<std::string> note = std::nullopt) {
    return b.send(run_channel_voice_event, SessionEventKind::ChannelVoice, type, payload, who,
                  std::move(note));
  }
  std::vector<std::string> voices() { return (*b.channels->channel_snapshot("#room"))->voices; }

  ChannelCommandBench b;
  SessionHandle mod, plain, bob, bob_away, quietmod;
};

// The missing channel #none shows the order of the checks: a plain user's unvoice is refused for
// rank first, while the same user's voice gets as far as the lookup and is refused for rank only
// when the channel exists.
TEST_F(ChannelVoiceEventTest, AnUnvoiceByAUserIsRefusedBeforeAnyLookup) {
  EXPECT_EQ(voice("#none bob", plain, 10212), (Frames{{404, "permission denied"}}));
  EXPECT_EQ(voice("#none bob", plain, 10211), (Frames{{404, "no such channel"}}));
  EXPECT_EQ(voice("#room bob", plain, 10211), (Frames{{404, "permission denied"}}));
  EXPECT_EQ(voice("#room", mod), (Frames{{404, "wrong number of arguments"}}));
  EXPECT_TRUE(voices().empty());
}

TEST_F(ChannelVoiceEventTest, AChannelThatIsNotModeratedTakesNoVoices) {
  b.join(mod, "#Plain");
  b.join(bob, "#Plain");
  (void)b.received(mod);
  (void)b.received(bob);
  for (const std::uint16_t type : {10211, 10212}) {
    SCOPED_TRACE(type);
    // The answer spells the channel as it was created, #Plain, although the request said #plain.
    EXPECT_EQ(voice("#plain bob", mod, type), (Frames{{404, "Channel #Plain is not moderated."}}));
    EXPECT_EQ(voice("#plain bob", quietmod, type), Frames{});
  }
  EXPECT_TRUE((*b.channels->channel_snapshot("#plain"))->voices.empty());
  EXPECT_TRUE(b.received(bob).empty());
  EXPECT_TRUE(b.received(mod).empty());
}

// A refused target does not stop the ones after it. The voice list holds names, so "ghost" can be
// voiced without being logged in.
TEST_F(ChannelVoiceEventTest, EachTargetIsAppliedOrAnsweredInOrder) {
  EXPECT_EQ(voice("#room bob ghost", mod), Frames{});
  EXPECT_EQ(voices(), (std::vector<std::string>{"bob", "ghost"}));
  // mod is not in the list, yet already can speak. The literal is split because a hex escape takes
  // in the hex digits that follow it, and "b" is one.
  EXPECT_EQ(voice("#room bob mod b\xc3\xb6" "b", mod),
            (Frames{{404, "bob already can speak in channel #Room."},
                    {404, "mod already can speak in channel #Room."},
                    {404, "Invalid user name: b\xc3\xb6" "b"}}));
  EXPECT_EQ(voice("#room plain mod", mod, 10212),
            (Frames{{404, "plain already can't speak in channel #Room."},
                    {404, "mod already can't speak in channel #Room."}}));
  // "Mod" is planted directly, since the command answers that mod already can speak instead of
  // adding the name. The unvoice below matches it as "mod", refuses it and still removes ghost.
  ASSERT_TRUE(b.channels->replace_voices("#room", {"bob", "ghost", "Mod"}));
  EXPECT_EQ(voice("#room mod ghost", mod, 10212),
            (Frames{{404, "Cannot unvoice mod - permission denied"}}));
  EXPECT_EQ(voices(), (std::vector<std::string>{"bob", "Mod"}));
}

// quietmod gets no job error such as "no such channel", with or without a note. A wrong argument
// count is also silent when sent directly, but with a note it comes back as a 205 that starts with
// the note.
TEST_F(ChannelVoiceEventTest, ErrorModeOffHidesTheJobsTextsEvenThroughARoute) {
  const struct {
    std::string payload;
    std::uint16_t type;
    std::optional<std::string> note;
    Frames answer;
  } cases[] = {
      {"#none bob", 10211, std::nullopt, {}},
      {"#none bob", 10211, "ChanServ", {}},
      {"#room b\xc3\xb6" "b", 10211, "ChanServ", {}},
      {"#room", 10211, std::nullopt, {}},
      {"#room", 10211, "ChanServ", {{205, "ChanServ wrong number of arguments"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(voice(c.payload, quietmod, c.type, c.note), c.answer);
  }
}

TEST_F(ChannelVoiceEventTest, TheChangeIsToldToOperatorsAndToTheTarget) {
  (void)b.received(bob);
  EXPECT_EQ(voice("#room bob", mod), Frames{});
  // A member hears it in the channel, on the terminal that is in it only.
  EXPECT_EQ(b.received(bob), (Frames{{403, "#Room Server Operator mod gave you permission to "
                                            "speak on channel #Room."}}));
  EXPECT_TRUE(b.received(bob_away).empty());
  EXPECT_EQ(b.received(mod),
            (Frames{{403, "#Room Server mod gave bob permission to speak on this channel."}}));
  // An ordinary member who is neither the target nor an operator is told nothing.
  EXPECT_TRUE(b.received(plain).empty());

  // A non-member hears it as a 404 on every terminal.
  const SessionHandle carol = b.user("carol", UserLevel::User, 0, "198.51.100.7", test_account(8));
  const SessionHandle carol2 = b.user("carol", UserLevel::User, 0, "198.51.100.7", test_account(8));
  EXPECT_EQ(voice("#room carol", mod), Frames{});
  const Frames told{{404, "Operator mod gave you permission to speak on channel #Room."}};
  EXPECT_EQ(b.received(carol), told);
  EXPECT_EQ(b.received(carol2), told);
  EXPECT_EQ(voice("#room carol", mod, 10212), Frames{});
  EXPECT_EQ(b.received(carol), (Frames{{404, "You are no longer allowed to speak on channel #Room."}}));
  // mod's queue was last read before carol was voiced, so it holds both the grant and the removal,
  // in that order.
  EXPECT_EQ(b.received(mod),
            (Frames{{403, "#Room Server mod gave carol permission to speak on this channel."},
                    {403, "#Room Server mod unvoiced carol in this channel."}}));
}

} // namespace
} // namespace kestrum
