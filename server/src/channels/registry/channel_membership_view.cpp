#include "channels/registry/channel_membership_view.hpp"

#include <utility>

#include "channels/registry/channel_registry.hpp"

namespace kestrum {

std::expected<ChannelMembershipChange, ChannelError>
ChannelMembershipView::join(const ChannelJoinRequest& request) const {
  return registry_->join_channel(request);
}

std::expected<ChannelMembershipChange, ChannelError>
ChannelMembershipView::leave(const ChannelPartRequest& request) const {
  return registry_->leave_channel(request);
}

ChannelMemberAccess ChannelMembershipView::member_access(std::string_view nick,
                                                         std::uint64_t level,
                                                         std::string_view channel) const {
  return registry_->member_access(nick, level, channel);
}

void ChannelMembershipView::deliver_notices(ChannelNotificationBatch batch) const {
  deliver_membership_notifications(*registry_, std::move(batch));
}

void ChannelMembershipView::show_share_count(const SessionHandle& session,
                                             std::uint64_t shared_files) const {
  registry_->set_member_share_count(session, shared_files);
}

} // namespace kestrum
