/*
 * Checks how a session's own write queue counts bytes: a message is taken when the total stays
 * within the limit or the queue is empty, a refusal leaves the count as it was, and popping gives
 * the bytes back in order.
 */
#include "session/session_write_queue.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

OutboxMessage message_of(std::size_t bytes, OutboxMessage::Kind kind = OutboxMessage::Kind::Frames) {
  OutboxMessage message;
  // A size of 0 gives a message with no frames at all, not one with an empty frame.
  message.kind = kind;
  if (bytes > 0) {
    message.frames.push_back(protocol::SharedBytes::copy_of(std::string(bytes, 'm')));
  }
  return message;
}

TEST(LocalWriteQueue, TakesMessagesWithinItsByteLimit) {
  const SessionStep go = SessionStep::Continue;
  const SessionStep backpressure = close_code(SessionError::Kind::Backpressure);
  struct Case {
    const char* what;
    std::vector<std::size_t> sizes;
    std::vector<SessionStep> results;
    std::uint64_t queued_after;
  };
  const Case cases[] = {
      {"an empty queue takes one message over the limit", {5000, 1}, {go, backpressure}, 5000},
      {"a total exactly at the limit is taken", {600, 400}, {go, go}, 1000},
      {"one byte over the limit is refused", {600, 401, 400}, {go, backpressure, go}, 1000},
      {"messages without frames cost nothing", {1000, 0, 0}, {go, go, go}, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LocalWriteQueue queue(1000);
    // In the third case 600 is taken, 401 would make 1001 and is refused uncounted, and 400 then
    // fits at exactly 1000.
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      EXPECT_EQ(queue.queue(message_of(c.sizes[i])), c.results[i]) << i;
    }
    EXPECT_EQ(queue.queued_bytes(), c.queued_after);
  }
}

TEST(LocalWriteQueue, NeverQueuesACloseInstruction) {
  LocalWriteQueue queue(1000);
  // The queue is empty and the message has no bytes, so its kind alone causes this refusal.
  EXPECT_EQ(queue.queue(message_of(0, OutboxMessage::Kind::Close)),
            close_code(SessionError::Kind::Shutdown));
  EXPECT_TRUE(queue.empty());
}

TEST(LocalWriteQueue, PopReleasesTheBytesInOrder) {
  LocalWriteQueue queue(1000);
  ASSERT_EQ(queue.queue(message_of(300)), SessionStep::Continue);
  ASSERT_EQ(queue.queue(message_of(200)), SessionStep::Continue);
  EXPECT_EQ(queue.pop_front().frames[0].size(), 300u);
  EXPECT_EQ(queue.queued_bytes(), 200u);
  EXPECT_EQ(queue.pop_front().frames[0].size(), 200u);
  EXPECT_EQ(queue.queued_bytes(), 0u);
  EXPECT_TRUE(queue.empty());
}

} // namespace
} // namespace kestrum
