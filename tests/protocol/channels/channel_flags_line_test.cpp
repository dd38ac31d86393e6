/*
 * Checks one decoder and one builder that take the message type as an argument, using the same
 * cases for both types. Decoding compares the frame's own type with the type asked for, then reads
 * the fields. Building is checked against exact payload text, and a built line must decode under
 * the same type.
 */
#include "protocol/channels/channel_flags_line.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace kestrum::protocol {
namespace {

// 8009 and 8010 share one layout: every case runs through both types.
const MessageType kFamilies[] = {MessageType::ChannelVoiceLine, MessageType::ChannelPublicLine};

// The first three fields are kept as text, so the third may be "-3" or even "x". Quotes let a name
// hold a space. Each flag is true for "1" alone, so "01" is false, yet an empty quoted flag makes
// the whole line absent, as a missing one does.
TEST(ChannelFlagsLine, Decodes) {
  const struct {
    std::string payload;
    std::optional<ChannelFlagsLine> expected;
  } cases[] = {
      {"#c nick 5 1 0 extra", ChannelFlagsLine{"#c", "nick", "5", true, false}},
      {"#c nick -3 0 1", ChannelFlagsLine{"#c", "nick", "-3", false, true}},
      {"#c nick 5 yes 1", ChannelFlagsLine{"#c", "nick", "5", false, true}},
      {"#c nick 5 01 true", ChannelFlagsLine{"#c", "nick", "5", false, false}},
      {"\"#a b\" nick x 1 1", ChannelFlagsLine{"#a b", "nick", "x", true, true}},
      {"#c nick 5 1", std::nullopt},
      {"#c nick 5 1 \"\"", std::nullopt},
      {"#c \"\" 5 1 1", std::nullopt},
      {"", std::nullopt},
  };
  for (const MessageType type : kFamilies) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << wire(type) << " «" << c.payload << "»");
      // The type is given twice, in the frame and as the one expected, and here the two agree.
      EXPECT_EQ(decode_channel_flags_line(Frame{wire(type), SharedBytes::copy_of(c.payload)}, type),
                c.expected);
    }
  }
  // Each accepts only its own type: another type is absent like a bad payload.
  const Frame voice{wire(MessageType::ChannelVoiceLine), SharedBytes::copy_of("#c n 5 1 1")};
  // Now they differ, and a payload that is otherwise valid must be refused.
  EXPECT_EQ(decode_channel_flags_line(voice, MessageType::ChannelPublicLine), std::nullopt);
  const Frame public_line{wire(MessageType::ChannelPublicLine), SharedBytes::copy_of("#c n 5 1 1")};
  EXPECT_EQ(decode_channel_flags_line(public_line, MessageType::ChannelVoiceLine), std::nullopt);
}

TEST(ChannelFlagsLine, Encodes) {
  for (const MessageType type : kFamilies) {
    SCOPED_TRACE(wire(type));
    const Frame negative = build_channel_flags_line(type, "#c", "nick", -3, true, 1);
    EXPECT_EQ(negative.message_type, wire(type));
    EXPECT_EQ(negative.payload, "#c nick -3 1 1");
    EXPECT_EQ(build_channel_flags_line(type, "#c", "nick", 0, false, 0).payload, "#c nick 0 0 0");
    // The lowest 64-bit value must keep its sign and all its digits.
    EXPECT_EQ(build_channel_flags_line(type, "#c", "n", INT64_MIN, true, 0).payload,
              "#c n -9223372036854775808 1 0");
    // What is written reads back.
    const Frame line = build_channel_flags_line(type, "#c", "nick", 2147483647, true, 0);
    // Reading back yields the number as a string, not as the integer passed in.
    EXPECT_EQ(decode_channel_flags_line(line, type),
              (ChannelFlagsLine{"#c", "nick", "2147483647", true, false}));
  }
}

} // namespace
} // namespace kestrum::protocol
