/*
 * Checks how lists of names are decoded from operator and voice grants, whose payloads look alike
 * but split by different rules. In both, the message type selects the kind of grant, a channel and
 * at least one name are required, and a type of the other family gives NotThisType.
 */
#include "protocol/channels/channel_grants.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/frame_test_support.hpp"

namespace kestrum::protocol {
namespace {

// One space ends a token and a second one belongs to the next, so "a  b" gives "a" and " b".
// Quotes group words, and a quoted empty name is kept, but an empty channel is malformed.
TEST(ChannelGrants, DecodesOperatorGrants) {
  using Kind = ChannelOperatorGrant::Kind;
  using Outcome = DecodeOutcome<ChannelOperatorGrant>;
  const struct {
    MessageType type;
    std::string payload;
    Outcome expected;
  } cases[] = {
      {MessageType::ChannelOp, "#c a b", ChannelOperatorGrant{"#c", {"a", "b"}, Kind::Op}},
      // A space at a token start is content; empty tokens are kept.
      {MessageType::ChannelOp, "#c a  b", ChannelOperatorGrant{"#c", {"a", " b"}, Kind::Op}},
      {MessageType::ChannelDeop, "#c \"\" \"x y\"",
       ChannelOperatorGrant{"#c", {"", "x y"}, Kind::Deop}},
      {MessageType::ChannelDeop, "#c", Malformed{}},
      {MessageType::ChannelOp, "\"\" a", Malformed{}},
      {MessageType::ChannelOp, "", Malformed{}},
      {MessageType::ChannelVoice, "#c a", NotThisType{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << wire(c.type) << " «" << c.payload << "»");
    EXPECT_EQ(decode_channel_operator_grant(frame_of(c.type, c.payload)), c.expected);
  }
}

// Here any run of whitespace separates, leading and trailing runs vanish, and a quoted pair of
// words becomes two names with the quote marks left in. Whitespace after the channel, even a form
// feed, does not count as a name.
TEST(ChannelGrants, DecodesVoiceGrants) {
  using Kind = ChannelVoiceGrant::Kind;
  using Outcome = DecodeOutcome<ChannelVoiceGrant>;
  const struct {
    MessageType type;
    std::string payload;
    Outcome expected;
  } cases[] = {
      {MessageType::ChannelVoice, "\t#c  a\r\nb ",
       ChannelVoiceGrant{"#c", {"a", "b"}, Kind::Voice}},
      // Quotes have no meaning here.
      {MessageType::ChannelUnvoice, "#c \"x y\"",
       ChannelVoiceGrant{"#c", {"\"x", "y\""}, Kind::Unvoice}},
      {MessageType::ChannelVoice, "#c", Malformed{}},
      {MessageType::ChannelVoice, "  #c \f ", Malformed{}},
      {MessageType::ChannelUnvoice, "", Malformed{}},
      {MessageType::ChannelOp, "#c a", NotThisType{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << wire(c.type) << " «" << c.payload << "»");
    EXPECT_EQ(decode_channel_voice_grant(frame_of(c.type, c.payload)), c.expected);
  }
}

} // namespace
} // namespace kestrum::protocol
