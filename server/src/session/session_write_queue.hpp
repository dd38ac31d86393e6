#pragma once

// The session's local write queue: outgoing messages that the session took off its
// outbox while it was busy (writing, or waiting for another task), kept in order until
// the drain writes them. The outbox's shared budget was already given back when the
// message left the outbox; this queue has its own byte limit so that a client that does
// not read cannot make the session hold more than that.
//
// Bytes of a message are the lengths of its encoded frames, headers included (0 for a
// message without frames). An empty queue always takes one message however large;
// otherwise a message that would carry the queued bytes above the limit is refused (a
// total exactly at the limit is taken). Owned by the session task; not thread-safe.

#include <cstdint>

#include "registry/session_outbox.hpp"
#include "session/session_step.hpp"

namespace kestrum {

class LocalWriteQueue {
public:
  explicit LocalWriteQueue(std::uint64_t byte_limit) noexcept : byte_limit_(byte_limit) {}

  // SessionStep::Continue when queued; Shutdown for a close instruction (never queued);
  // Backpressure when the limit refuses the message (it is dropped).
  [[nodiscard]] SessionStep queue(OutboxMessage message);

  // Takes the front message out and lowers the queued bytes by its bytes, stopping at 0.
  // The queue must not be empty.
  [[nodiscard]] OutboxMessage pop_front();

  [[nodiscard]] bool empty() const noexcept { return messages_.empty(); }
  [[nodiscard]] std::size_t size() const noexcept { return messages_.size(); }
  [[nodiscard]] std::uint64_t queued_bytes() const noexcept { return queued_bytes_; }
  [[nodiscard]] std::uint64_t byte_limit() const noexcept { return byte_limit_; }

private:
  OutboxRing messages_; // holds no memory while empty
  std::uint64_t queued_bytes_ = 0;
  std::uint64_t byte_limit_;
};

} // namespace kestrum
