#include "protocol/users/private_message.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/frame_test_support.hpp"

namespace kestrum::protocol {
namespace {

TEST(PrivateMessage, TargetAndText) {
  struct Case {
    std::string payload;
    std::string target;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"joe", "joe", ""},
      {"joe ", "joe", ""},
      {"joe hi there", "joe", "hi there"},
      {"joe \"hi there\"", "joe", "hi there"},     // quotes running to the end are dropped
      {"joe \"hi\" there", "joe", "\"hi\" there"}, // otherwise the text is kept as sent
      {"joe  two", "joe", " two"},
      {"  joe hi", " ", "joe hi"}, // two leading spaces: a target of one space
      {"\"jo e\" hi", "jo e", "hi"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("[" + c.payload + "]");
    const Frame frame = frame_of(MessageType::PrivateMessage, c.payload);
    const auto outcome = decode_private_message(frame);
    ASSERT_TRUE(outcome.is_parsed());
    EXPECT_EQ(outcome.value().target, c.target);
    EXPECT_EQ(outcome.value().text, c.text);
    EXPECT_EQ(outcome.value().payload.data(), frame.payload.data());
    EXPECT_EQ(outcome.value().payload.size(), c.payload.size());
    // The relayed form reads any frame the same way.
    EXPECT_EQ(parse_target_and_text(frame.payload.view()), outcome.value());
  }
}

TEST(PrivateMessage, NeedsAToken) {
  EXPECT_TRUE(decode_private_message(frame_of(MessageType::PrivateMessage, "")).is_malformed());
  EXPECT_EQ(parse_target_and_text(""), std::nullopt);
  EXPECT_TRUE(
      decode_private_message(frame_of(MessageType::HotlistAdd, "joe hi")).is_not_this_type());
}

TEST(PrivateMessage, Encodes) {
  EXPECT_EQ(encode_private_message("alice", "hi there", 100)->view(), std::string("\x0E\x00\xCD\x00"
                                                                                  "alice hi there",
                                                                                  18));
  EXPECT_EQ(encode_private_message("alice", "", 100)->view(), std::string("\x06\x00\xCD\x00"
                                                                          "alice ",
                                                                          10));
  EXPECT_EQ(encode_private_message("alice", "hi", 7),
            std::unexpected(FrameCodecError::payload_too_large(8, 7)));
}

} // namespace
} // namespace kestrum::protocol
