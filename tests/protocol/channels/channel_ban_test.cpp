/*
 * Checks both directions of the channel ban messages. Requests are decoded from frames into one of
 * three outcomes: a request, Malformed, or NotThisType when the message type is not a ban request.
 * Replies are encoded and compared byte for byte, header included, and an oversized payload must
 * give an error.
 */
#include "protocol/channels/channel_ban.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/frame_test_support.hpp"

namespace kestrum::protocol {
namespace {

// Words are separated by runs of whitespace, including tabs and line ends. List takes a user if
// there is one, Clear needs just a channel, and Add, Remove and AddressBan are malformed without a
// second word.
TEST(ChannelBan, DecodesRequests) {
  using Kind = ChannelBanRequest::Kind;
  using Outcome = DecodeOutcome<ChannelBanRequest>;
  const auto request = [](Kind kind, std::string channel, std::optional<std::string> user) {
    return Outcome(ChannelBanRequest{kind, std::move(channel), std::move(user)});
  };
  const struct {
    MessageType type;
    std::string payload;
    Outcome expected;
  } cases[] = {
      {MessageType::ChannelBanList, "#chat", request(Kind::List, "#chat", std::nullopt)},
      {MessageType::ChannelBanList, "#chat bob", request(Kind::List, "#chat", "bob")},
      {MessageType::ChannelBanList, "", Malformed{}},
      {MessageType::ChannelBanClear, " #chat ", request(Kind::Clear, "#chat", std::nullopt)},
      {MessageType::ChannelBanClear, "\t", Malformed{}},
      {MessageType::ChannelBanAdd, "#chat", Malformed{}},
      // Anything after the user, such as a reason, is not carried.
      {MessageType::ChannelBanAdd, "#chat bob spamming", request(Kind::Add, "#chat", "bob")},
      {MessageType::ChannelBanAdd, "#chat\tbob", request(Kind::Add, "#chat", "bob")},
      {MessageType::ChannelBanRemove, "#chat  bob\r\n", request(Kind::Remove, "#chat", "bob")},
      {MessageType::ChannelBanRemove, "#chat   ", Malformed{}},
      {MessageType::ChannelBanAddress, "#chat 10.0.0.*",
       request(Kind::AddressBan, "#chat", "10.0.0.*")},
      {MessageType::ChannelBanAddress, "#chat", Malformed{}},
      {MessageType::ChannelBanEntry, "#chat bob", NotThisType{}},
      {MessageType::ChannelClear, "#chat bob", NotThisType{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << wire(c.type) << " «" << c.payload << "»");
    EXPECT_EQ(decode_channel_ban_request(frame_of(c.type, c.payload)), c.expected);
  }
  // Pins the number behind the enumerator, so reordering the kinds fails here.
  EXPECT_EQ(static_cast<int>(Kind::AddressBan), 4);
}

TEST(ChannelBan, EncodesReplies) {
  // The header is the payload length and then the type, low byte first: 0x0010 is 16 and 0x01A5 is
  // 421. The literal is split because "\x01b" would read the b as a hex digit, and its length is
  // given because it holds a zero byte.
  EXPECT_EQ(encode_channel_ban_entry("bob", "\"spamming\" 0", 100)->view(),
            std::string("\x10\x00\xA5\x01"
                        "bob \"spamming\" 0",
                        20));
  EXPECT_EQ(encode_channel_ban_list_marker("#chat", 100)->view(),
            std::string("\x05\x00\xA4\x01#chat", 9));
  // With an empty channel the marker is just the four header bytes.
  EXPECT_EQ(encode_channel_ban_list_marker("", 100)->view(), std::string("\x00\x00\xA4\x01", 4));
  // The limit applies to the joined payload: "a b" is 3 bytes against 2.
  EXPECT_EQ(encode_channel_ban_entry("a", "b", 2),
            std::unexpected(FrameCodecError::payload_too_large(3, 2)));
}

} // namespace
} // namespace kestrum::protocol
