#pragma once

// Channel notifications: what a channel operation prepares for one member terminal under
// the registry's lock, and their delivery to the members' outboxes afterwards (or, for
// channel text, still under the lock: delivery never waits).
//
// Delivery groups a batch by recipient: every notification of one recipient becomes part
// of one outbox message holding its frames in batch order, offered once with
// try_send_within_byte_budget (registry/session_outbox.hpp). So a recipient costs one
// message, however many notices the batch holds for it. A refusal (byte budget or queue
// full, or the session's outbox closed) loses that recipient's frames of the batch and
// raises its close signal when the session still observes it; the other recipients are
// served all the same. Recipients are offered their message in the order of their first
// notification.
//
// Thread-safe: delivery takes no lock of its own beyond the outboxes' atomics.

#include <cstdint>
#include <string_view>
#include <vector>

#include "protocol/frames/shared_bytes.hpp"
#include "registry/session_close_signal.hpp"
#include "registry/session_handle.hpp"
#include "registry/session_outbox.hpp"

namespace kestrum {

// One delivery to one member terminal: frames already encoded for it, its outbox sender
// (queue and byte budget) and close signal, copied from its member record, and its
// handle (the grouping key).
struct ChannelNotification {
  std::vector<protocol::SharedBytes> frames;
  BudgetedSender sender;
  CloseSignalSender close_signal;
  SessionHandle recipient;
};

// Notices prepared by a channel operation and delivered after its locks are released.
struct ChannelNotificationBatch {
  std::vector<ChannelNotification> notifications;
};

// What delivering one batch came to.
struct ChannelDeliveryCounts {
  std::uint64_t attempted = 0; // recipients offered one outbox message
  std::uint64_t failed = 0;    // queue_full + closed
  std::uint64_t queue_full = 0;
  std::uint64_t closed = 0;

  friend bool operator==(const ChannelDeliveryCounts&, const ChannelDeliveryCounts&) = default;
};

// Offers one recipient its outbox message and counts it in `counts`: an outbox that
// refuses it (full or closed) has its session's close signal raised. Never waits.
void offer_channel_notification(const BudgetedSender& sender, const CloseSignalSender& close_signal,
                                OutboxMessage message, ChannelDeliveryCounts& counts);

// Delivers the batch as described above. Never waits.
[[nodiscard]] ChannelDeliveryCounts
deliver_channel_notification_batch(std::vector<ChannelNotification> notifications);

// Writes "OPENNAP_CHANNEL_NOTIFICATION_DROPPED command=<kind> attempted= failed=
// queue_full= closed=" when failed is above 0, else nothing. Kinds: "channel-membership",
// "channel-public", "channel-emote", "channel-operator-emote".
void report_notification_drops(const ChannelDeliveryCounts& counts, std::string_view kind);

} // namespace kestrum
