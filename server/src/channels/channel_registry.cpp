/*
 * Takes an ending session out of its channels in two stages: the memberships change at once, while
 * the prepared notices wait in a callback that the caller runs later. Drops are reported as one
 * diagnostic line per batch.
 */
#include "channels/channel_registry.hpp"

#include <utility>

#include "core/diagnostic_line.hpp"

namespace kestrum {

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

void deliver_membership_notifications(ChannelRegistry& channels, ChannelNotificationBatch batch) {
  report_notification_drops(channels.deliver_channel_notification_batch(std::move(batch)),
                            "channel-membership");
}

std::optional<SessionDepartureResult>
ChannelRegistry::take_session_out(const SessionHandle& session) {
  auto departure = remove_session_from_channels(session);
  if (!departure) {
    return std::nullopt;
  }
  SessionDepartureResult result;
  result.channel_names = std::move(departure->channel_names);
  result.incomplete = departure->incomplete;
  // The session registry holds this port until the notices are delivered.
  result.deliver_notices = [this, batch = std::move(departure->notifications)]() mutable {
    // The batch is moved out, which is why the lambda is mutable; a second call would find no
    // notices left to deliver.
    deliver_membership_notifications(*this, std::move(batch));
  };
  return result;
}

} // namespace kestrum
