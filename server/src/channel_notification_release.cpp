#include "channel_notification_release.hpp"

#include <utility>

#include "session_close.hpp"

namespace kestrum {

ChannelNotificationRelease::ChannelNotificationRelease(std::shared_ptr<ChannelRegistry> channels,
                                                       ChannelNotificationBatch batch,
                                                       std::string_view kind)
    : channels_(std::move(channels)), batch_(std::move(batch)), kind_(kind) {}

ChannelNotificationRelease::ChannelNotificationRelease(ChannelNotificationRelease&& other) noexcept
    : channels_(std::move(other.channels_)), batch_(std::move(other.batch_)), kind_(other.kind_) {
  other.batch_.notifications.clear();
}

ChannelNotificationRelease&
ChannelNotificationRelease::operator=(ChannelNotificationRelease&& other) noexcept {
  if (this != &other) {
    release();
    channels_ = std::move(other.channels_);
    batch_ = std::move(other.batch_);
    kind_ = other.kind_;
    other.batch_.notifications.clear();
  }
  return *this;
}

ChannelNotificationRelease::~ChannelNotificationRelease() { release(); }

void ChannelNotificationRelease::release() {
  if (!channels_ || batch_.notifications.empty()) {
    batch_.notifications.clear();
    return;
  }
  ChannelNotificationBatch batch = std::exchange(batch_, ChannelNotificationBatch{});
  const std::shared_ptr<ChannelRegistry> channels = std::move(channels_);
  report_notification_drops(channels->deliver_channel_notification_batch(std::move(batch)), kind_);
}

} // namespace kestrum
