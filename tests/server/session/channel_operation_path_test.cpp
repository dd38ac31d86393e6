#include "session/channel_operation_path.hpp"

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/shared_bytes.hpp"

namespace kestrum {
namespace {

protocol::Frame operation_frame(std::uint16_t type, std::string payload) {
  return protocol::Frame{type, protocol::SharedBytes::freeze(std::move(payload))};
}

TEST(ChannelOperationPath, EachChannelOperationBecomesItsEventAndOthersPassOn) {
  using K = SessionEventKind;
  struct PathCase {
    std::uint16_t type;
    std::string payload;
    std::optional<K> kind;
  };
  const std::vector<PathCase> cases = {
      {823, "#a 2", K::ChannelLevel},
      {823, "#a", K::ChannelLevel},
      {823, "", K::ChannelLevel},
      {410, "#a a topic with spaces", K::ChannelTopic},
      {410, "", K::ChannelTopic},
      {826, "#a 20", K::ChannelLimit},
      {829, "#a bob why", K::ChannelKick},
      {829, "#a", K::ChannelKick},
      {430, "bob #a", K::ChannelInvite},
      {10210, "#a bob", K::ChannelInvite},
      {432, "anything", K::ForgetInvitation},
      {431, "#a", std::nullopt},
      {433, "#a", std::nullopt},
      {205, "bob hi", std::nullopt},
      {400, "#a", std::nullopt},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + " [" + c.payload + "]");
    const std::optional<SessionEvent> event =
        channel_operation_event_of(operation_frame(c.type, c.payload));
    ASSERT_EQ(event.has_value(), c.kind.has_value());
    if (!event) {
      continue;
    }
    EXPECT_EQ(event->kind(), *c.kind);
    if (c.type == 432) {
      // The 432 event carries nothing of the frame.
      EXPECT_TRUE(std::holds_alternative<std::monostate>(event->content));
    } else {
      const auto* content = std::get_if<FrameEventContent>(&event->content);
      ASSERT_NE(content, nullptr);
      EXPECT_EQ(content->frame.payload.view(), c.payload);
    }
  }
}

} // namespace
} // namespace kestrum
