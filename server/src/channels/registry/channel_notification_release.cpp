/*
 * Binds a batch and its registry into one deferred callable, so delivery and the drop report
 * happen together.
 */
#include "channels/registry/channel_notification_release.hpp"

#include <utility>

namespace kestrum {

DeferredRelease channel_notification_release(std::shared_ptr<ChannelRegistry> channels,
                                             ChannelNotificationBatch batch,
                                             std::string_view kind) {
  if (!channels || batch.notifications.empty()) {
    return {};
  }
  // The captured shared_ptr keeps the registry alive for as long as the undelivered batch is held.
  return DeferredRelease(
      [channels = std::move(channels), batch = std::move(batch), kind]() mutable {
        report_notification_drops(channels->deliver_channel_notification_batch(std::move(batch)),
                                  kind);
      });
}

} // namespace kestrum
