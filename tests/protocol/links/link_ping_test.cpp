#include "protocol/links/link_ping.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrum::protocol {
namespace {

Frame link_ping_frame(std::string_view payload) {
  return Frame{wire(MessageType::LinkPing), SharedBytes::copy_of(payload)};
}

TEST(LinkPing, Decodes) {
  constexpr std::int64_t kMin = -9223372036854775807 - 1;
  struct Case {
    std::string payload;
    DecodeOutcome<LinkPing> expected;
  };
  const std::vector<Case> cases = {
      {"5 7", LinkPing{5, 7, std::nullopt}},
      {"5 7 pingall a b", LinkPing{5, 7, PingAllPair{"a", "b"}}},
      {"5 7 pingall a ", LinkPing{5, 7, PingAllPair{"a", ""}}},
      {"5 7 pingall \"a b\" c", LinkPing{5, 7, PingAllPair{"a b", "c"}}},
      // Anything else after the numbers is ignored.
      {"5 7 other a b", LinkPing{5, 7, std::nullopt}},
      {"5 7 pingall a", LinkPing{5, 7, std::nullopt}},
      {"5 7 pingall a b c", LinkPing{5, 7, std::nullopt}},
      {"5 7 PINGALL a b", LinkPing{5, 7, std::nullopt}},
      {"5 7 pingall", LinkPing{5, 7, std::nullopt}},
      // Signs and the edges of the number ranges.
      {"-5 +7", LinkPing{-5, 7, std::nullopt}},
      {"+0 0", LinkPing{0, 0, std::nullopt}},
      {"007 007", LinkPing{7, 7, std::nullopt}},
      {"9223372036854775807 4294967295", LinkPing{9223372036854775807, 4294967295u, std::nullopt}},
      {"-9223372036854775808 1", LinkPing{kMin, 1, std::nullopt}},
      {"9223372036854775808 1", Malformed{}},
      {"-9223372036854775809 1", Malformed{}},
      {"1 4294967296", Malformed{}},
      {"5 -7", Malformed{}},
      {"x 7", Malformed{}},
      {"- 7", Malformed{}},
      {"+ 7", Malformed{}},
      {"5 7x", Malformed{}},
      {"5", Malformed{}},
      {"", Malformed{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(decode_link_ping(link_ping_frame(c.payload)), c.expected);
  }
  EXPECT_TRUE(decode_link_ping(Frame{10121, SharedBytes::copy_of("5 7")}).is_not_this_type());
}

TEST(LinkPing, EmptySecondTextNeedsExactlyOneTrailingSpace) {
  // Two trailing spaces make a fifth token of one space rather than an empty text.
  EXPECT_EQ(decode_link_ping(link_ping_frame("5 7 pingall a  ")),
            DecodeOutcome<LinkPing>(LinkPing{5, 7, PingAllPair{"a", " "}}));
  // A quoted fourth token that closes with a space before the end.
  EXPECT_EQ(decode_link_ping(link_ping_frame("5 7 pingall \"a\" ")),
            DecodeOutcome<LinkPing>(LinkPing{5, 7, PingAllPair{"a", ""}}));
}

TEST(LinkPing, EncodersWriteWhatTheDecoderReads) {
  struct Case {
    std::optional<Frame> frame;
    std::optional<std::string> payload; // none: nothing built
  };
  const std::vector<Case> cases = {
      {encode_link_ping(5, 7), "5 7"},
      {encode_link_ping(-5, 4294967295u), "-5 4294967295"},
      {encode_link_ping(0, 7), std::nullopt},
      {encode_link_ping(5, 0), std::nullopt},
      {encode_link_ping_all(5, 7, "a", "b"), "5 7 pingall a b"},
      {encode_link_ping_all(5, 7, "a", ""), "5 7 pingall a "},
      {encode_link_ping_all(5, 7, "", "b"), std::nullopt},
      {encode_link_ping_all(0, 7, "a", "b"), std::nullopt},
      {encode_link_ping_all(5, 0, "a", "b"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload.value_or("<none>"));
    ASSERT_EQ(c.frame.has_value(), c.payload.has_value());
    if (!c.frame) {
      continue;
    }
    EXPECT_EQ(c.frame->message_type, 10120);
    EXPECT_EQ(c.frame->payload, *c.payload);
    EXPECT_TRUE(decode_link_ping(*c.frame).is_parsed());
  }
  const Frame pingall = *encode_link_ping_all(-3, 9, "joe", "");
  EXPECT_EQ(decode_link_ping(pingall),
            DecodeOutcome<LinkPing>(LinkPing{-3, 9, PingAllPair{"joe", ""}}));
}

} // namespace
} // namespace kestrum::protocol
