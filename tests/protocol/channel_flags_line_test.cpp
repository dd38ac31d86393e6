/*
 * Holds the decoders and encoders of two message types to one line format by running the same
 * cases through both. kFamilies ties each type to its own decode and encode function, and both
 * tests loop over that table. Decoding is checked against expected structs, encoding against the
 * exact payload text, and one encoded line goes back through the decoder of its family.
 */
#include "protocol/channel_flags_line.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "protocol/channel_public.hpp"
#include "protocol/channel_voice.hpp"

namespace kestrum::protocol {
namespace {

// 8009 and 8010 share one layout: every case runs through both entry points.
struct Family {
  MessageType type;
  std::optional<ChannelFlagsLine> (*decode)(const Frame&);
  Frame (*encode)(std::string_view, std::string_view, std::int64_t, bool, std::uint8_t);
};
const Family kFamilies[] = {
    {MessageType::ChannelVoiceLine, decode_channel_voice, encode_channel_voice},
    {MessageType::ChannelPublicLine, decode_channel_public, encode_channel_public},
};

// A flag is true only for the exact word "1": "yes", "01" and "true" read as false and do not
// spoil the line. The third field stays text, so "x" passes. Words after the flags are ignored,
// while a missing or empty flag or an empty name refuses the line.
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
  for (const Family& family : kFamilies) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << wire(family.type) << " «" << c.payload << "»");
      EXPECT_EQ(family.decode(Frame{wire(family.type), SharedBytes::copy_of(c.payload)}),
                c.expected);
    }
  }
  // Each accepts only its own type: another type is absent like a bad payload.
  const Frame voice{wire(MessageType::ChannelVoiceLine), SharedBytes::copy_of("#c n 5 1 1")};
  // The payload is valid in both directions, so only the type can cause the refusal.
  EXPECT_EQ(decode_channel_public(voice), std::nullopt);
  const Frame public_line{wire(MessageType::ChannelPublicLine), SharedBytes::copy_of("#c n 5 1 1")};
  EXPECT_EQ(decode_channel_voice(public_line), std::nullopt);
}

TEST(ChannelFlagsLine, Encodes) {
  for (const Family& family : kFamilies) {
    SCOPED_TRACE(wire(family.type));
    const Frame negative = family.encode("#c", "nick", -3, true, 1);
    EXPECT_EQ(negative.message_type, wire(family.type));
    EXPECT_EQ(negative.payload, "#c nick -3 1 1");
    // The last argument is a byte and must come out as the digit "0", not as the character with
    // that code.
    EXPECT_EQ(family.encode("#c", "nick", 0, false, 0).payload, "#c nick 0 0 0");
    EXPECT_EQ(family.encode("#c", "n", INT64_MIN, true, 0).payload,
              "#c n -9223372036854775808 1 0");
    // What is written reads back.
    const Frame line = family.encode("#c", "nick", 2147483647, true, 0);
    // The number goes in as an integer and comes back as text. The outer parentheses keep the
    // macro from splitting the braces at their commas.
    EXPECT_EQ(family.decode(line), (ChannelFlagsLine{"#c", "nick", "2147483647", true, false}));
  }
}

} // namespace
} // namespace kestrum::protocol
