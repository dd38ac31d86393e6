#include "runtime/event_reply.hpp"

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <gtest/gtest.h>

#include "protocol/frames/frame.hpp"
#include "protocol/users/private_message.hpp"
#include "protocol/frames/shared_bytes.hpp"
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

// A private-message event is read once: an event that carries its reading gives that one
// (the frame is not read again), an event of a bare frame gives the frame's reading, and
// neither a refused frame nor an event without a frame gives any.
TEST(EventReply, APrivateMessageEventGivesTheReadingItCarriesOrItsFramesReading) {
  using protocol::PrivateMessage;
  const protocol::Frame frame{205, protocol::SharedBytes::copy_of("bob \"good morning\"")};
  const std::string_view payload = frame.payload.view();
  {
    SCOPED_TRACE("a bare frame is read");
    const SessionEvent event(SessionEventKind::PrivateMessage, FrameEventContent{frame});
    const std::optional<PrivateMessage> message = event_private_message(event);
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ(message->target, "bob");
    EXPECT_EQ(message->text, "good morning");
    EXPECT_EQ(message->payload.data(), payload.data());
  }
  {
    SCOPED_TRACE("a carried reading is taken as it is");
    const PrivateMessage carried{payload.substr(0, 3), payload.substr(5, 4), payload};
    SessionEvent moved(SessionEventKind::PrivateMessage, PrivateMessageContent{frame, carried});
    const SessionEvent event = std::move(moved);
    EXPECT_EQ(event_private_message(event), std::optional<PrivateMessage>(carried));
    ASSERT_NE(event_frame(event), nullptr);
    EXPECT_EQ(event_frame(event)->payload.data(), payload.data());
  }
  for (const SessionEvent& event :
       {SessionEvent(SessionEventKind::PrivateMessage,
                     FrameEventContent{protocol::Frame{205, protocol::SharedBytes()}}),
        SessionEvent(SessionEventKind::PrivateMessage, TextEventContent{"bob hi"}),
        SessionEvent(SessionEventKind::PrivateMessage, std::monostate{})}) {
    EXPECT_FALSE(event_private_message(event).has_value());
  }
}

} // namespace
} // namespace kestrum
