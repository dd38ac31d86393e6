#pragma once

// ChannelMembershipView: what a channel join and part ask of the channel registry, and
// nothing else. The join's and the part's events (channels/channel_membership_events.cpp)
// and the automatic joins (channels/auto_join_channel.cpp) include this header instead of
// channel_registry.hpp; a new question of theirs goes here, not onto the registry.
//
// A view: it holds a pointer to the registry and copies nothing of its state; each call is
// the registry's own operation, under its lock, with the rules its header states. Cheap to
// make; make one where it is asked. The registry must outlive it; thread-safe as the
// registry is.

#include <cstdint>
#include <expected>
#include <string_view>

#include "channels/records/channel_error.hpp"
#include "channels/registry/channel_membership_requests.hpp"
#include "registry/session_handle.hpp"

namespace kestrum {

class ChannelRegistry;

class ChannelMembershipView {
public:
  explicit ChannelMembershipView(ChannelRegistry& registry) noexcept : registry_(&registry) {}

  // Puts the session into the channel (ChannelRegistry::join_channel).
  [[nodiscard]] std::expected<ChannelMembershipChange, ChannelError>
  join(const ChannelJoinRequest& request) const;
  // Takes the terminal out of the channel (ChannelRegistry::leave_channel).
  [[nodiscard]] std::expected<ChannelMembershipChange, ChannelError>
  leave(const ChannelPartRequest& request) const;
  // The rights of `nick` at `level` in `channel`, as the link broadcast of a join reports
  // them (ChannelRegistry::member_access).
  [[nodiscard]] ChannelMemberAccess member_access(std::string_view nick, std::uint64_t level,
                                                  std::string_view channel) const;
  // Offers each notice of a join's batch to its recipient at once and reports the drops
  // as one "channel-membership" line (deliver_membership_notifications).
  void deliver_notices(ChannelNotificationBatch batch) const;
  // The session's sharing figure in every channel it is in
  // (ChannelRegistry::set_member_share_count).
  void show_share_count(const SessionHandle& session, std::uint64_t shared_files) const;

private:
  ChannelRegistry* registry_;
};

} // namespace kestrum
