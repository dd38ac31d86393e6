/*
 * Checks the decoding of kicks and invites and the encoding of an invite. Kicks carry an optional
 * reason with its own quoting rule, and invites arrive under two message types that order their
 * names differently. The encoded invite is also passed to the decoder, which keeps its two names
 * and drops the rest.
 */
#include "protocol/channels/channel_kick_invite.hpp"

#include <string>

#include <gtest/gtest.h>

#include "protocol/frame_test_support.hpp"

namespace kestrum::protocol {
namespace {

// The reason is everything after the name, and may be empty. Its quotes are removed only when the
// closing one ends the payload; otherwise they stay as part of the text.
TEST(ChannelKickInvite, DecodesKick) {
  using Outcome = DecodeOutcome<ChannelKick>;
  const struct {
    std::string payload;
    Outcome expected;
  } cases[] = {
      {"#c nick", ChannelKick{"#c", "nick", ""}},
      {"#c nick ", ChannelKick{"#c", "nick", ""}},
      {"#c nick \"bye now\"", ChannelKick{"#c", "nick", "bye now"}},
      // A word after the closing quote: the reason runs from the opening quote.
      {"#c nick \"bye now\" x", ChannelKick{"#c", "nick", "\"bye now\" x"}},
      {"#c nick go away", ChannelKick{"#c", "nick", "go away"}},
      {"#c", Malformed{}},
      {"", Malformed{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(decode_kick(frame_of(MessageType::ChannelKick, c.payload)), c.expected);
  }
  // The payload would do for a kick, so the type alone decides.
  EXPECT_TRUE(decode_kick(frame_of(MessageType::ChannelInvite, "#c nick")).is_not_this_type());
}

// The two types give their names in opposite order: "x y" becomes {x, y} for ChannelInvite but {y,
// x} for ChannelInviteCommand. Words after the second are ignored.
TEST(ChannelKickInvite, DecodesInvite) {
  using Outcome = DecodeOutcome<ChannelInvite>;
  const struct {
    MessageType type;
    std::string payload;
    Outcome expected;
  } cases[] = {
      {MessageType::ChannelInvite, "x y", ChannelInvite{"x", "y"}},
      {MessageType::ChannelInvite, "x y \"t\" 0 0", ChannelInvite{"x", "y"}},
      {MessageType::ChannelInviteCommand, "x y", ChannelInvite{"y", "x"}},
      {MessageType::ChannelInvite, "x", Malformed{}},
      {MessageType::ChannelInviteCommand, "", Malformed{}},
      {MessageType::ChannelKick, "x y", NotThisType{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << wire(c.type) << " «" << c.payload << "»");
    EXPECT_EQ(decode_channel_invite(frame_of(c.type, c.payload)), c.expected);
  }
}

TEST(ChannelKickInvite, EncodesInvite) {
  const Frame invite = encode_channel_invite("a", "#c", "t");
  EXPECT_EQ(invite.message_type, 430);
  // The text is quoted even when it is a single word, and two zeros always follow it.
  EXPECT_EQ(invite.payload, "a #c \"t\" 0 0");
  EXPECT_EQ(encode_channel_invite("a", "#c", "come in").payload, "a #c \"come in\" 0 0");
  // The invite reads back with its first two names.
  EXPECT_EQ(decode_channel_invite(invite),
            (DecodeOutcome<ChannelInvite>(ChannelInvite{"a", "#c"})));
}

} // namespace
} // namespace kestrum::protocol
