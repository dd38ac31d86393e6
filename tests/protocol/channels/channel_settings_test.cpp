/*
 * Checks how topic, level and limit frames are decoded and how a topic frame is written. Decoding
 * cases go through frame_of and compare the whole outcome, including the refusal of a neighbouring
 * type. A topic may be missing, which is a different result from an empty one, whereas level and
 * limit need a value. Encoding is compared byte by byte, header included.
 */
#include "protocol/channels/channel_settings.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "protocol/frame_test_support.hpp"

namespace kestrum::protocol {
namespace {

TEST(ChannelSettings, DecodesTopic) {
  using Outcome = DecodeOutcome<ChannelTopicChange>;
  // Three states must stay apart: nullopt when only the channel was sent, an empty string when the
  // topic was sent as a pair of quotes, and Malformed when there is no channel.
  const struct {
    std::string payload;
    Outcome expected;
  } cases[] = {
      {"#c", ChannelTopicChange{"#c", std::nullopt}},
      {"#c new topic here", ChannelTopicChange{"#c", "new topic here"}},
      {"#c \"quoted topic\"", ChannelTopicChange{"#c", "quoted topic"}},
      {"#c \"a\" b", ChannelTopicChange{"#c", "\"a\" b"}},
      // A lone quoted empty field is a present, empty topic.
      {"#c \"\"", ChannelTopicChange{"#c", ""}},
      // A trailing space adds no token: no topic.
      {"#c ", ChannelTopicChange{"#c", std::nullopt}},
      {"", Malformed{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(decode_topic(frame_of(MessageType::ChannelTopic, c.payload)), c.expected);
  }
  EXPECT_TRUE(decode_topic(frame_of(MessageType::ChannelLevel, "#c x")).is_not_this_type());
}

TEST(ChannelSettings, DecodesLevelAndLimit) {
  using Outcome = DecodeOutcome<ChannelSettingValue>;
  // The value stays text and is not checked as a number, so "x" decodes. Whoever uses it has to
  // parse it and check its range.
  const struct {
    std::string payload;
    Outcome expected;
  } cases[] = {
      {"#c 3", ChannelSettingValue{"#c", "3"}},
      // Later tokens are not examined.
      {"#c 300 more words", ChannelSettingValue{"#c", "300"}},
      {"#c \"12\"", ChannelSettingValue{"#c", "12"}},
      {"#c x", ChannelSettingValue{"#c", "x"}},
      {"#c", Malformed{}},
      {"", Malformed{}},
  };
  for (const MessageType type : {MessageType::ChannelLevel, MessageType::ChannelLimit}) {
    // Both decoders have the same signature, so the conditional yields one function pointer and
    // the rows run unchanged against either.
    const auto decode =
        type == MessageType::ChannelLevel ? decode_channel_level : decode_channel_limit;
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << wire(type) << " «" << c.payload << "»");
      EXPECT_EQ(decode(frame_of(type, c.payload)), c.expected);
    }
  }
  EXPECT_TRUE(decode_channel_level(frame_of(MessageType::ChannelLimit, "#c 1")).is_not_this_type());
  EXPECT_TRUE(decode_channel_limit(frame_of(MessageType::ChannelLevel, "#c 1")).is_not_this_type());
}

TEST(ChannelSettings, EncodesTopic) {
  // The header is the payload length and then the type, both two bytes with the low byte first: 08
  // 00 is 8 for the payload and 9A 01 is 0x019A, or 410. The explicit size of 12 is needed because
  // the literal holds a zero byte, at which a plain string constructor would stop.
  EXPECT_EQ(encode_topic("#c", "a \"b\"", 100)->view(),
            std::string("\x08\x00\x9A\x01#c a \"b\"", 12));
  // The separating space is written even for an empty topic. decode_topic reads that same payload
  // as a channel with no topic, so an empty topic does not survive a round trip.
  EXPECT_EQ(encode_topic("#c", "", 100)->view(), std::string("\x03\x00\x9A\x01#c ", 7));
  // The limit counts the payload without the header: "#c xy" is 5 bytes against 4.
  EXPECT_EQ(encode_topic("#c", "xy", 4), std::unexpected(FrameCodecError::payload_too_large(5, 4)));
}

} // namespace
} // namespace kestrum::protocol
