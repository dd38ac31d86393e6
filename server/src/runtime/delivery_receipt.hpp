#pragma once

// DeliveryReceipt: what a sender that must learn of a dropped text asks of its event's
// delivery (the web console's private message and channel speech). A plain client is
// not told when the delivery drops its text (a recipient's outbox that refuses it, a
// frame too long to send in the recipient's encoding): the delivery marks the receipt
// instead, and the sender reads it once the event has ended.
//
// Thread-safe: the delivery may mark it from any thread.

#include <atomic>

namespace kestrum {

class DeliveryReceipt {
public:
  // A copy of the text meant for a recipient was dropped.
  void mark_dropped() noexcept { dropped_.store(true, std::memory_order_release); }
  [[nodiscard]] bool dropped() const noexcept { return dropped_.load(std::memory_order_acquire); }

private:
  std::atomic<bool> dropped_{false};
};

} // namespace kestrum
