#include "runtime/event_reply.hpp"

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <gtest/gtest.h>

#include "protocol/shared_bytes.hpp"
#include "runtime/session_event.hpp"

namespace kestrum {
namespace {

SessionReplyBlocks blocks_of(const std::string& text) {
  return {protocol::SharedBytes::copy_of(text)};
}

std::string text_of(const std::optional<SessionReplyBlocks>& blocks) {
  if (!blocks || blocks->empty()) {
    return "";
  }
  return std::string(blocks->front().view());
}

// An event answered in its caller's call fills the caller's slot with its first answer
// only, as a one-shot takes only its first send; a slot without a place and an event
// without a reply take nothing.
TEST(EventReply, TheFirstAnswerFillsTheCallersSlot) {
  {
    SCOPED_TRACE("slot");
    std::optional<SessionReplyBlocks> place;
    SessionEvent event;
    event.reply = SessionReplySlot{&place};
    EXPECT_EQ(complete_with_frames(event, blocks_of("first")), EventCompletion::Completed);
    send_reply_frames(event, blocks_of("second"));
    EXPECT_EQ(text_of(place), "first");
  }
  {
    SCOPED_TRACE("an empty answer still fills it");
    std::optional<SessionReplyBlocks> place;
    SessionEvent event;
    event.reply = SessionReplySlot{&place};
    send_reply_frames(event, {});
    send_reply_frames(event, blocks_of("later"));
    ASSERT_TRUE(place.has_value());
    EXPECT_TRUE(place->empty());
  }
  {
    SCOPED_TRACE("no place, no reply");
    SessionEvent no_place;
    no_place.reply = SessionReplySlot{};
    send_reply_frames(no_place, blocks_of("dropped"));
    SessionEvent no_reply;
    send_reply_frames(no_reply, blocks_of("dropped"));
    EXPECT_TRUE(std::holds_alternative<std::monostate>(no_reply.reply));
  }
}

} // namespace
} // namespace kestrum
