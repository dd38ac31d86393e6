#include "channels/registry/channel_notification_delivery.hpp"

#include <cstddef>
#include <unordered_map>
#include <utility>

#include "core/diagnostic_line.hpp"

namespace kestrum {

ChannelDeliveryCounts
deliver_channel_notification_batch(std::vector<ChannelNotification> notifications) {
  ChannelDeliveryCounts counts;
  // Groups in the order of their recipients' first notification; later notifications of
  // a recipient add their frames to its group.
  std::vector<ChannelNotification> groups;
  groups.reserve(notifications.size());
  std::unordered_map<SessionHandle, std::size_t, SessionHandleHash> group_of;
  if (notifications.size() > 1) {
    group_of.reserve(notifications.size());
  }
  for (ChannelNotification& notification : notifications) {
    if (notifications.size() > 1) {
      const auto [slot, first] = group_of.try_emplace(notification.recipient, groups.size());
      if (!first) {
        std::vector<protocol::SharedBytes>& frames = groups[slot->second].frames;
        frames.insert(frames.end(), std::make_move_iterator(notification.frames.begin()),
                      std::make_move_iterator(notification.frames.end()));
        continue;
      }
    }
    groups.push_back(std::move(notification));
  }
  for (ChannelNotification& group : groups) {
    OutboxMessage message;
    message.frames = std::move(group.frames);
    offer_channel_notification(group.sender, group.close_signal, std::move(message), counts);
  }
  return counts;
}

void offer_channel_notification(const BudgetedSender& sender, const CloseSignalSender& close_signal,
                                OutboxMessage message, ChannelDeliveryCounts& counts) {
  ++counts.attempted;
  const OutboxSendResult sent = try_send_within_byte_budget(sender, std::move(message));
  if (sent.status == OutboxSendStatus::Sent) {
    return;
  }
  if (sent.status == OutboxSendStatus::Closed) {
    ++counts.closed;
  } else {
    ++counts.queue_full;
  }
  // An overloaded outbox asks its session to close; raising a signal nobody observes
  // any more changes nothing.
  (void)close_signal.raise();
  ++counts.failed;
}

void report_notification_drops(const ChannelDeliveryCounts& counts, std::string_view kind) {
  if (counts.failed == 0) {
    return;
  }
  DiagnosticLine("OPENNAP_CHANNEL_NOTIFICATION_DROPPED")
      .field("command", kind)
      .field("attempted", counts.attempted)
      .field("failed", counts.failed)
      .field("queue_full", counts.queue_full)
      .field("closed", counts.closed)
      .emit();
}

} // namespace kestrum
