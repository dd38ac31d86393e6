/*
 * Checks the decoding of a request for a channel's names and the exact bytes of the member lines
 * and name list sent out. Encoders take a payload limit and return an error when the payload, or
 * the limit itself, is too large.
 */
#include "protocol/channels/channel_membership.hpp"

#include <string>

#include <gtest/gtest.h>

#include "protocol/frame_test_support.hpp"

namespace kestrum::protocol {
namespace {

// Only the first word counts, and quotes let it hold a space; an empty payload has no channel and
// is malformed.
TEST(ChannelMembership, DecodesNamesRequest) {
  using Outcome = DecodeOutcome<ChannelNamesRequest>;
  const struct {
    MessageType type;
    std::string payload;
    Outcome expected;
  } cases[] = {
      {MessageType::ChannelNames, "#c", ChannelNamesRequest{"#c"}},
      {MessageType::ChannelNames, "#c ignored words", ChannelNamesRequest{"#c"}},
      {MessageType::ChannelNames, "\"#a b\"", ChannelNamesRequest{"#a b"}},
      {MessageType::ChannelNames, "", Malformed{}},
      {MessageType::ChannelNamesEntry, "#c", NotThisType{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << wire(c.type) << " «" << c.payload << "»");
    EXPECT_EQ(decode_channel_names_request(frame_of(c.type, c.payload)), c.expected);
  }
}

TEST(ChannelMembership, EncodesMemberLinesAndNamesList) {
  EXPECT_EQ(encode_channel_member_line(406, "#c", "bob", 0, 0, 100)->view(),
            std::string("\x0A\x00\x96\x01#c bob 0 0", 14));
  // The largest values must be written as full decimal numbers: 31 payload bytes, 0x1F, plus the 4
  // of the header.
  EXPECT_EQ(encode_channel_member_line(407, "#c", "bob", UINT64_MAX, 255, 100)->view(),
            std::string("\x1F\x00\x97\x01#c bob 18446744073709551615 255", 35));
  EXPECT_EQ(encode_channel_names_entry("#c", "bob", 12, 3, 100)->view(),
            std::string("\x0B\x00\x39\x03#c bob 12 3", 15));
  EXPECT_EQ(encode_channel_names_end(100)->view(), std::string("\x00\x00\x3E\x03", 4));
  EXPECT_EQ(encode_channel_member_line(406, "#c", "bob", 0, 0, 9),
            std::unexpected(FrameCodecError::payload_too_large(10, 9)));
  // The payload is empty, but the limit itself is refused: a two-byte length field reaches only
  // 65535.
  EXPECT_EQ(encode_channel_names_end(65536),
            std::unexpected(FrameCodecError::max_payload_exceeds_wire_limit(65536)));
}

} // namespace
} // namespace kestrum::protocol
