/*
 * Feeds frames to the two decoders and compares the optional results, where nullopt stands for a
 * refused frame. Each decoder also looks at the frame type: a payload in good form is refused
 * under the other's type.
 */
#include "protocol/link_command.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/frame_test_support.hpp"

namespace kestrum::protocol {
namespace {

TEST(LinkCommand, Decodes8028) {
  struct Case {
    std::uint16_t type;
    std::string payload;
    std::optional<LinkMessage8028> expected;
  };
  // The second field is a single token, so "more" after the quoted text is dropped, and a lone
  // channel is refused.
  const std::vector<Case> cases = {
      {8028, "#chan flood", LinkMessage8028{"#chan", "flood"}},
      {8028, "#chan \"two words\" more", LinkMessage8028{"#chan", "two words"}},
      {8028, "#chan", std::nullopt},
      {8028, "", std::nullopt},
      {8002, "#chan flood", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(decode_link_message_8028(frame_of(c.type, c.payload)), c.expected);
  }
}

TEST(LinkCommand, Decodes8002) {
  struct Case {
    std::uint16_t type;
    std::string payload;
    std::optional<FirstTokenSplit> expected;
  };
  // Here the second field is the rest of the line and may be empty: "joe" and "joe " give the same
  // result.
  const std::vector<Case> cases = {
      {8002, "joe some text here", FirstTokenSplit{"joe", "some text here"}},
      {8002, "joe", FirstTokenSplit{"joe", ""}},
      {8002, "joe ", FirstTokenSplit{"joe", ""}},
      {8002, "\"j oe\" \"text\"", FirstTokenSplit{"j oe", "text"}},
      {8002, "", std::nullopt},
      {8028, "joe text", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(decode_link_message_8002(frame_of(c.type, c.payload)), c.expected);
  }
}

} // namespace
} // namespace kestrum::protocol
