#include "protocol/links/link_command.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/frame_test_support.hpp"

namespace kestrum::protocol {
namespace {

// Both read a first word and the rest of the payload: a relayed channel line keeps its
// spaces, and a lone word is refused.
TEST(LinkCommand, DecodesAFirstWordAndTheRest) {
  struct Case {
    std::uint16_t type;
    std::string payload;
    std::optional<FirstTokenSplit> expected;
  };
  const std::vector<Case> cases = {
      {8028, "#chan flood", FirstTokenSplit{"#chan", "flood"}},
      {8028, "#chan hello to all of you", FirstTokenSplit{"#chan", "hello to all of you"}},
      {8028, "#日本語 こんにちは 皆さん", FirstTokenSplit{"#日本語", "こんにちは 皆さん"}},
      {8028, "#chan", std::nullopt},
      {8028, "", std::nullopt},
      {8002, "joe some text here", FirstTokenSplit{"joe", "some text here"}},
      {8002, "\"j oe\" \"text\"", FirstTokenSplit{"j oe", "text"}},
      {8002, "joe", std::nullopt},
      {8002, "joe ", std::nullopt},
      {8002, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    const auto decode = c.type == 8028 ? decode_link_channel_text : decode_link_timed_note;
    EXPECT_EQ(decode(frame_of(c.type, c.payload)), c.expected);
    // Each refuses the other's type.
    const auto other = c.type == 8028 ? decode_link_timed_note : decode_link_channel_text;
    EXPECT_EQ(other(frame_of(c.type, c.payload)), std::nullopt);
  }
  // The longest line a link frame carries keeps every byte after the channel.
  const std::string line(65000, 'x');
  EXPECT_EQ(decode_link_channel_text(frame_of(8028, "#c " + line)), (FirstTokenSplit{"#c", line}));
}

} // namespace
} // namespace kestrum::protocol
