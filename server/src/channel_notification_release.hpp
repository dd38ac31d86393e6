#pragma once

// ChannelNotificationRelease: a batch of channel notices on its way to the other members
// of a channel, which is delivered however the road ends.
//
// A join or a part answers the requesting terminal with frames and hands the notices for
// the other members to the requester's side, which writes the frames first and then
// releases the batch. When that side is gone before it could (the session closed while
// the event ran, or the reply was never taken), the members must still learn of the
// change: the holder delivers the batch when it is destroyed. Delivery offers each notice
// to its recipient's outgoing queue without waiting and reports refusals as one
// "OPENNAP_CHANNEL_NOTIFICATION_DROPPED command=<kind> attempted= failed= queue_full=
// closed=" line (report_notification_drops).
//
// Move-only; the batch is delivered at most once. An empty holder (default-constructed,
// moved from, or already released) does nothing. Thread-safe in the sense that a holder
// belongs to one task at a time; the registry's delivery is thread-safe.

#include <memory>
#include <string_view>

#include "channel_registry.hpp"

namespace kestrum {

class ChannelNotificationRelease {
public:
  ChannelNotificationRelease() = default;
  // `kind` names the batch in the drop line; it must be a literal (it is kept as a view).
  ChannelNotificationRelease(std::shared_ptr<ChannelRegistry> channels,
                             ChannelNotificationBatch batch, std::string_view kind);
  ChannelNotificationRelease(ChannelNotificationRelease&& other) noexcept;
  ChannelNotificationRelease& operator=(ChannelNotificationRelease&& other) noexcept;
  ChannelNotificationRelease(const ChannelNotificationRelease&) = delete;
  ChannelNotificationRelease& operator=(const ChannelNotificationRelease&) = delete;
  ~ChannelNotificationRelease();

  // Delivers the batch now (nothing when it was already delivered or there is none).
  void release();

  // The notices still held (empty once released).
  [[nodiscard]] const ChannelNotificationBatch& batch() const noexcept { return batch_; }

private:
  std::shared_ptr<ChannelRegistry> channels_;
  ChannelNotificationBatch batch_;
  std::string_view kind_;
};

} // namespace kestrum
