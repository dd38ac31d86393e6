/*
 * Checks the decoders for clearing a channel, dropping it and changing its modes against tables of
 * payloads. frame_of wraps each payload in a frame of a chosen type, and the decoder answers with
 * a value, Malformed for a payload it cannot use, or NotThisType for a frame of another type.
 * Clear and drop share one table because both read a channel followed by a free tail, while a mode
 * change is split into words.
 */
#include "protocol/channels/channel_mode.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/frame_test_support.hpp"

namespace kestrum::protocol {
namespace {

using ArgumentOutcome = DecodeOutcome<ChannelArgument>;

TEST(ChannelMode, DecodesChannelArgument) {
  struct Case {
    std::string payload;
    ArgumentOutcome expected;
  };
  // Whitespace before the channel and the run after it are skipped, then the tail is kept byte for
  // byte: the first row keeps its two final spaces. That also decides the quotes, since a space
  // after the closing quote means the tail no longer ends in a quote and nothing is stripped.
  const std::vector<Case> cases = {
      {"  #chat   hello world  ", ChannelArgument{"#chat", "hello world  "}},
      {"#chat", ChannelArgument{"#chat", ""}},
      {"#chat   ", ChannelArgument{"#chat", ""}},
      {"#chat\tbob", ChannelArgument{"#chat", "bob"}},
      {"\r\n#chat\fbob", ChannelArgument{"#chat", "bob"}},
      // Vertical tab and other control bytes are word bytes.
      {"#a\vb c", ChannelArgument{"#a\vb", "c"}},
      // One enclosing pair of quotes is dropped, only when no other quote is inside.
      {"#chat \"a quoted text\"", ChannelArgument{"#chat", "a quoted text"}},
      {"#chat \"\"", ChannelArgument{"#chat", ""}},
      {"#chat \"", ChannelArgument{"#chat", "\""}},
      {"#chat \"say \"hi\" now\"", ChannelArgument{"#chat", "\"say \"hi\" now\""}},
      {"#chat \"quoted\" tail", ChannelArgument{"#chat", "\"quoted\" tail"}},
      {"#chat \"quoted\" ", ChannelArgument{"#chat", "\"quoted\" "}},
      {"", Malformed{}},
      {" \t\r\n\f", Malformed{}},
  };
  for (const MessageType type : {MessageType::ChannelClear, MessageType::ChannelDrop}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << wire(type) << " «" << c.payload << "»");
      const Frame frame = frame_of(type, c.payload);
      // The general decoder and the one for the frame's own type must agree on every row, so the
      // two commands cannot drift apart.
      EXPECT_EQ(decode_channel_argument(frame, wire(type)), c.expected);
      EXPECT_EQ(type == MessageType::ChannelClear ? decode_channel_clear(frame)
                                                  : decode_channel_drop(frame),
                c.expected);
    }
  }
  // The payload suits both decoders, so only the frame type can cause the refusal.
  EXPECT_TRUE(decode_channel_clear(frame_of(MessageType::ChannelDrop, "#c x")).is_not_this_type());
  EXPECT_TRUE(decode_channel_drop(frame_of(MessageType::ChannelClear, "#c x")).is_not_this_type());
}

TEST(ChannelMode, DecodesModeChange) {
  using Outcome = DecodeOutcome<ChannelModeChange>;
  // Quotes have no meaning here: "+m -t" in quotes is split at its space into two words that each
  // keep one quote. A channel alone gives an empty mode list, but a blank payload has no channel
  // and is Malformed.
  const struct {
    std::string payload;
    Outcome expected;
  } cases[] = {
      {"#chat +m -t", ChannelModeChange{"#chat", {"+m", "-t"}}},
      {"  #chat\t+m\r\n-t  ", ChannelModeChange{"#chat", {"+m", "-t"}}},
      {"#chat", ChannelModeChange{"#chat", {}}},
      {"#chat \"+m -t\"", ChannelModeChange{"#chat", {"\"+m", "-t\""}}},
      {"    ", Malformed{}},
      {"", Malformed{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(decode_channel_mode_change(frame_of(MessageType::ChannelModeChange, c.payload)),
              c.expected);
  }
  EXPECT_TRUE(
      decode_channel_mode_change(frame_of(MessageType::ChannelDrop, "#c +m")).is_not_this_type());
}

} // namespace
} // namespace kestrum::protocol
