#include "protocol/users/hotlist.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/frame_test_support.hpp"

namespace kestrum::protocol {
namespace {

TEST(Hotlist, DecodesTheThreeRequests) {
  using Kind = HotlistMessage::Kind;
  struct Case {
    MessageType type;
    Kind kind;
  };
  for (const auto& c : std::vector<Case>{{MessageType::HotlistAdd, Kind::Add},
                                         {MessageType::HotlistInitialList, Kind::InitialList},
                                         {MessageType::HotlistRemove, Kind::Remove}}) {
    SCOPED_TRACE(wire(c.type));
    // The whole payload is the name as sent, not tokenized further.
    EXPECT_EQ(decode_hotlist_message(frame_of(c.type, "joe extra")),
              DecodeOutcome<HotlistMessage>(HotlistMessage{c.kind, "joe extra"}));
    EXPECT_TRUE(decode_hotlist_message(frame_of(c.type, "")).is_malformed());
  }
  EXPECT_TRUE(decode_hotlist_message(frame_of(MessageType::HotlistAck, "joe")).is_not_this_type());
}

TEST(Hotlist, EncodesReplies) {
  EXPECT_EQ(encode_hotlist_ack("joe", 100)->view(), std::string("\x03\x00\x2D\x01joe", 7));
  EXPECT_EQ(encode_hotlist_error("joe", 100)->view(), std::string("\x03\x00\x2E\x01joe", 7));
  EXPECT_EQ(encode_hotlist_ack("joe", 2),
            std::unexpected(FrameCodecError::payload_too_large(3, 2)));

  const Frame signon = build_user_signon("joe", 10);
  EXPECT_EQ(signon.message_type, 209);
  EXPECT_EQ(signon.payload, "joe 10");
  EXPECT_EQ(build_user_signon("joe", 255).payload, "joe 255");
  EXPECT_EQ(encode_user_signon("joe", 0, 100)->view(), std::string("\x05\x00\xD1\x00joe 0", 9));

  const Frame signoff = build_user_signoff("joe");
  EXPECT_EQ(signoff.message_type, 210);
  EXPECT_EQ(signoff.payload, "joe");
}

} // namespace
} // namespace kestrum::protocol
