#include "protocol/frames/notice.hpp"

#include <string>

#include <gtest/gtest.h>

namespace kestrum::protocol {
namespace {

TEST(Notice, ErrorMessageCarriesTheText) {
  const std::string wire_bytes("\x05\x00\x94\x01hello", 9);
  EXPECT_EQ(encode_error_message("hello", 100)->view(), wire_bytes);
  EXPECT_EQ(encode_error_message_value("hello", 100), wire_bytes);
  EXPECT_EQ(encode_error_message("", 0)->view(), std::string("\x00\x00\x94\x01", 4));

  const auto too_large = FrameCodecError::payload_too_large(5, 4);
  EXPECT_EQ(encode_error_message("hello", 4), std::unexpected(too_large));
  EXPECT_EQ(encode_error_message_value("hello", 4), std::unexpected(too_large));
  EXPECT_EQ(encode_error_message("hello", 70000),
            std::unexpected(FrameCodecError::max_payload_exceeds_wire_limit(70000)));
}

TEST(Notice, SenderTextFrames) {
  struct Case {
    Frame frame;
    std::uint16_t type;
    std::string payload;
  };
  const Case cases[] = {
      {encode_sender_text(205, "a", "b c"), 205, "a b c"},
      {encode_sender_text(627, "", ""), 627, " "},
      {encode_wallop("op", "server going down"), 627, "op server going down"},
      {encode_announce("admin", "hi"), 628, "admin hi"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(c.frame.message_type, c.type);
    EXPECT_EQ(c.frame.payload, c.payload);
  }
}

TEST(Notice, LinkSpeedReply) {
  EXPECT_EQ(encode_link_speed_reply("joe", 255, 100)->view(),
            std::string("\x07\x00\x59\x02joe 255", 11));
  EXPECT_EQ(encode_link_speed_reply("joe", 0, 100)->view(),
            std::string("\x05\x00\x59\x02joe 0", 9));
  EXPECT_EQ(encode_link_speed_reply("joe", 10, 5),
            std::unexpected(FrameCodecError::payload_too_large(6, 5)));
}

} // namespace
} // namespace kestrum::protocol
