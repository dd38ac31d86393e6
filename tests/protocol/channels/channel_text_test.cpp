/*
 * Checks the frames that carry text into a channel: public lines, emotes, operator emotes and
 * wallops. Each kind has its own rules for separators, quotes and empty fields, so each has its
 * own table run through frame_of. Public lines keep their text untouched, emotes come out wrapped
 * in quotes, and wallops lose an enclosing pair. The last test writes frames and passes a decoded
 * emote straight to its encoder, which ties the two directions together.
 */
#include "protocol/channels/channel_text.hpp"

#include <string>

#include <gtest/gtest.h>

#include "protocol/frame_test_support.hpp"

namespace kestrum::protocol {
namespace {

TEST(ChannelText, DecodesPublicMessage) {
  using Outcome = DecodeOutcome<ChannelText>;
  // Exactly one space separates channel and text, so a second one belongs to the text and a
  // leading one leaves the channel empty, which is Malformed. Text made only of a tab is refused,
  // yet 0x01 0x7F passes; a zero byte makes the line Malformed.
  const struct {
    MessageType type;
    std::string payload;
    Outcome expected;
  } cases[] = {
      {MessageType::ChannelPublicSend, "#c  hi", ChannelText{"#c", " hi"}},
      {MessageType::ChannelPublicSend, "#c \"quoted\" tail ",
       ChannelText{"#c", "\"quoted\" tail "}},
      {MessageType::ChannelPublic, "#c hi", ChannelText{"#c", "hi"}},
      // Bytes 0x80 and above are visible.
      {MessageType::ChannelPublicSend, "#c \x82\xA0", ChannelText{"#c", "\x82\xA0"}},
      {MessageType::ChannelPublicSend, "#c ", Malformed{}},
      {MessageType::ChannelPublicSend, "#c \t", Malformed{}},
      {MessageType::ChannelPublicSend, "#c \x01\x7F", ChannelText{"#c", "\x01\x7F"}},
      {MessageType::ChannelPublicSend, std::string("#c \x01\x00", 5), Malformed{}},
      {MessageType::ChannelPublicSend, " #c hi", Malformed{}},
      {MessageType::ChannelPublicSend, "#c", Malformed{}},
      {MessageType::ChannelPublicSend, "", Malformed{}},
      {MessageType::ChannelEmote, "#c hi", NotThisType{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << wire(c.type) << " «" << c.payload << "»");
    EXPECT_EQ(decode_channel_line(frame_of(c.type, c.payload)), c.expected);
  }
}

TEST(ChannelText, DecodesEmoteAndOperatorEmote) {
  using Outcome = DecodeOutcome<ChannelQuotedText>;
  // Builds the expected outcome with the quotes spelled out, because they are part of the decoded
  // text and not only of the wire form.
  const auto quoted = [](std::string_view channel, std::string text) {
    return Outcome(ChannelQuotedText{channel, std::move(text)});
  };
  // An enclosing pair is removed before a new one is added, so quoted and bare "hello world" give
  // the same text. When the quotes do not enclose the whole tail they stay, and the new pair goes
  // around them: "a b" c becomes ""a b" c".
  const struct {
    std::string payload;
    Outcome emote;     // 824: empty channel and text allowed
    Outcome operator_; // 8118: both required
  } cases[] = {
      {"#c hello world", quoted("#c", "\"hello world\""), quoted("#c", "\"hello world\"")},
      {"#c \"hello world\"", quoted("#c", "\"hello world\""), quoted("#c", "\"hello world\"")},
      // A quoted second field that is not last keeps its opening quote.
      {"#c \"a b\" c", quoted("#c", "\"\"a b\" c\""), quoted("#c", "\"\"a b\" c\"")},
      {"#c", quoted("#c", "\"\""), Malformed{}},
      {"#c \"\"", quoted("#c", "\"\""), Malformed{}},
      {"\"\" hi", quoted("", "\"hi\""), Malformed{}},
      {"", Malformed{}, Malformed{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(decode_emote(frame_of(MessageType::ChannelEmote, c.payload)), c.emote);
    EXPECT_EQ(decode_channel_operator_emote(frame_of(MessageType::ChannelOperatorEmote, c.payload)),
              c.operator_);
  }
  EXPECT_TRUE(decode_emote(frame_of(MessageType::ChannelOperatorEmote, "#c x")).is_not_this_type());
  EXPECT_TRUE(decode_channel_operator_emote(frame_of(MessageType::ChannelEmote, "#c x"))
                  .is_not_this_type());
}

TEST(ChannelText, DecodesWallop) {
  using Outcome = DecodeOutcome<ChannelText>;
  // Both fields must be non-empty after the quotes are removed, so a channel followed by an empty
  // quoted pair is Malformed, as is an empty quoted channel.
  const struct {
    std::string payload;
    Outcome expected;
  } cases[] = {
      {"#c hello world", ChannelText{"#c", "hello world"}},
      // The tail is used even with exactly two tokens: a quoted last field loses its quotes.
      {"#c \"hello world\"", ChannelText{"#c", "hello world"}},
      {"#c \"a\" b", ChannelText{"#c", "\"a\" b"}},
      {"#c \"\"", Malformed{}},
      {"#c", Malformed{}},
      {"\"\" hi", Malformed{}},
      {"", Malformed{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(decode_channel_wallop(frame_of(MessageType::ChannelWallop, c.payload)), c.expected);
  }
  EXPECT_TRUE(
      decode_channel_wallop(frame_of(MessageType::ChannelEmote, "#c x")).is_not_this_type());
}

TEST(ChannelText, EncodesPublicMessageAndEmote) {
  // Length 0x12 is 18, for 2 + 1 + 6 + 1 + 8 bytes of channel, space, name, space and text; with
  // the 4 header bytes the frame is 22 long. Type bytes 93 01 are 403.
  EXPECT_EQ(encode_public_message("#c", "Server", "hi there", 100)->view(),
            std::string("\x12\x00\x93\x01#c Server hi there", 22));
  // A decoded emote already carries its quotes and is written unchanged.
  const auto emote = decode_emote(frame_of(MessageType::ChannelEmote, "#c waves"));
  // The frame passed to decode_emote was a temporary and is already gone, so this line relies on
  // the decoded text owning its bytes. Quotes added here a second time would make the payload
  // longer than 0x0E, or 14.
  EXPECT_EQ(encode_emote("#c", "bob", emote.value().text, 100)->view(),
            std::string("\x0E\x00\x38\x03#c bob \"waves\"", 18));
  // "#c s t" is 6 bytes, one more than allowed.
  EXPECT_EQ(encode_public_message("#c", "s", "t", 5),
            std::unexpected(FrameCodecError::payload_too_large(6, 5)));
  // The limit itself is refused although the payload has only 6 bytes: a two-byte length field
  // cannot express more than 65535.
  EXPECT_EQ(encode_emote("#c", "s", "t", 70000),
            std::unexpected(FrameCodecError::max_payload_exceeds_wire_limit(70000)));
}

} // namespace
} // namespace kestrum::protocol
