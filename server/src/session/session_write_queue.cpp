#include "session/session_write_queue.hpp"

#include <utility>

#include "core/saturating_count.hpp"

namespace kestrum {

SessionStep LocalWriteQueue::queue(OutboxMessage message) {
  if (message.kind == OutboxMessage::Kind::Close) {
    return close_code(SessionError::Kind::Shutdown);
  }
  const std::uint64_t bytes = outbox_message_bytes(message);
  if (!messages_.empty() && saturating_add(queued_bytes_, bytes) > byte_limit_) {
    return close_code(SessionError::Kind::Backpressure);
  }
  queued_bytes_ = saturating_add(queued_bytes_, bytes);
  messages_.push_back(std::move(message));
  return SessionStep::Continue;
}

OutboxMessage LocalWriteQueue::pop_front() {
  OutboxMessage message = messages_.take_front();
  const std::uint64_t bytes = outbox_message_bytes(message);
  queued_bytes_ = queued_bytes_ < bytes ? 0 : queued_bytes_ - bytes;
  return message;
}

} // namespace kestrum
