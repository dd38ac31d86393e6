#include "protocol/users/queue_limit.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/frame_test_support.hpp"

namespace kestrum::protocol {
namespace {

TEST(QueueLimit, Decodes) {
  struct Case {
    std::uint16_t type;
    std::string payload;
    std::optional<QueueLimitRequest> expected; // none: see `not_this_type`
    bool not_this_type = false;
  };
  const std::vector<Case> cases = {
      {619, "joe \"a b.mp3\" 3", QueueLimitRequest{"joe", "a b.mp3", "3", "joe \"a b.mp3\" 3"}},
      {619, "joe file", QueueLimitRequest{"joe", "file", std::nullopt, "joe file"}},
      {619, "joe file 3 extra", QueueLimitRequest{"joe", "file", "3", "joe file 3 extra"}},
      {619, "joe", std::nullopt},
      {619, "", std::nullopt},
      {620, "joe file", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    const Frame frame = frame_of(c.type, c.payload);
    const auto outcome = decode_queue_limit(frame);
    if (c.not_this_type) {
      EXPECT_TRUE(outcome.is_not_this_type());
    } else if (!c.expected) {
      EXPECT_TRUE(outcome.is_malformed());
    } else {
      ASSERT_TRUE(outcome.is_parsed());
      EXPECT_EQ(outcome.value(), *c.expected);
    }
  }
}

TEST(QueueLimit, DecodesTheLinkForm) {
  const Frame frame = frame_of(619, "\"my server\" joe file 3");
  const auto linked = decode_linked_queue_limit(frame);
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->origin, "my server");
  EXPECT_EQ(linked->message, (QueueLimitRequest{"joe", "file", "3", "joe file 3"}));

  // The rest must itself be a whole 619.
  EXPECT_FALSE(decode_linked_queue_limit(frame_of(619, "srv joe")));
  EXPECT_FALSE(decode_linked_queue_limit(frame_of(619, "srv")));
  EXPECT_FALSE(decode_linked_queue_limit(frame_of(619, "")));
  EXPECT_FALSE(decode_linked_queue_limit(frame_of(620, "srv joe file")));
}

TEST(QueueLimit, Encodes) {
  const Frame request = encode_queue_limit("joe", "file name");
  EXPECT_EQ(request.message_type, 619);
  EXPECT_EQ(request.payload, "joe file name");

  struct Case {
    std::int32_t number;
    std::string payload;
  };
  for (const auto& c : std::vector<Case>{{-5, "a \"b\" -5 0"},
                                         {0, "a \"b\" 0 0"},
                                         {2147483647, "a \"b\" 2147483647 0"},
                                         {-2147483647 - 1, "a \"b\" -2147483648 0"}}) {
    const Frame reply = encode_queue_limit_reply("a", "b", c.number, "0");
    EXPECT_EQ(reply.message_type, 620);
    EXPECT_EQ(reply.payload, c.payload);
  }
  // A quote inside the filename is written as it is.
  EXPECT_EQ(encode_queue_limit_reply("a", "x\"y", 1, "9").payload, "a \"x\"y\" 1 9");
}

} // namespace
} // namespace kestrum::protocol
