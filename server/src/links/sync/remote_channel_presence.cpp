/*
 * Applies what a link reports about remote users and channels to the local channel registry,
 * turning registry failures into LinkSinkError values. A join or part does its directory lookup,
 * membership change, notice building and, for a join, the reading of grants in one stretch under
 * the ownership lock; delivery follows once that lock is released. The two definition functions
 * take no ownership lock and hand on the registry's answer.
 */
#include "links/sync/remote_channel_presence.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "links/sync/inbound_channel_state.hpp"

namespace kestrum {

namespace {

// What the channel gives `user`, who has just joined it.
ChannelGrantsToTell grants_of_joined(const ChannelRegistry& channels, std::string_view channel,
                                     const NetworkUserView& user, std::string_view nick) {
  // The snapshot is a result wrapped around an optional. A failed read and a missing channel both
  // give empty grants, so a join that has already taken effect is still reported as Changed.
  const auto snapshot = channels.channel_snapshot(channel);
  if (!snapshot || !*snapshot) {
    return {};
  }
  const ChannelSnapshot& live = **snapshot;
  return channel_grants_to_tell(live.operators, live.voices, live.modes, nick,
                                user_level_number(user.level));
}

} // namespace

std::expected<ChannelPresenceOutcome, LinkSinkError>
apply_channel_presence(std::mutex& ownership, const NetworkUserDirectory& directory,
                       ChannelRegistry& channels, std::int32_t server, std::int64_t link_id,
                       std::string_view nick, std::string_view channel, bool join,
                       bool operator_notice) {
  // Declared outside the locked block so that the built notices outlive the lock guard and can be
  // delivered after it.
  std::vector<ChannelNotification> notices;
  ChannelPresenceOutcome outcome;
  {
    const std::lock_guard owner(ownership);
    const std::optional<NetworkUserView> user = directory.lookup_terminal_user(nick, server);
    // A report that does not fit the directory entry is ignored, not failed: if the entry came
    // through link 7 and link 9 reports a part, the channel stays untouched and the outcome is
    // Ignored.
    if (!user || user->link_id != link_id || user->link_slot != server) {
      return ChannelPresenceOutcome{};
    }
    const auto presence = channels.set_linked_presence(channel, nick, link_id, server, join);
    if (!presence) {
      return std::unexpected(LinkSinkError::InboundChannelPresence);
    }
    if (*presence == LinkedPresenceOutcome::Unchanged) {
      return ChannelPresenceOutcome{};
    }
    // Returns before any notice is built, so local members hear nothing while the nick remains in
    // the channel.
    if (*presence == LinkedPresenceOutcome::StillPresent) {
      return ChannelPresenceOutcome{.status = ChannelPresenceStatus::StillPresent};
    }
    std::string alias;
    // A part leaves the alias empty and so cannot fail for want of a route.
    if (join) {
      const std::optional<LinkRoute> route = directory.route_for_link(server);
      if (!route) {
        return std::unexpected(LinkSinkError::InboundServerAlias);
      }
      alias = route->shown_name();
    }
    LinkedMembershipNotice notice =
        linked_membership_notice_of(*user, std::string(nick), std::string(channel), join);
    notice.operator_notice = operator_notice;
    notice.server_alias = std::move(alias);
    auto built = channels.linked_membership_notices(notice);
    if (!built) {
      return std::unexpected(LinkSinkError::InboundChannelNotification);
    }
    notices = std::move(*built);
    outcome.status = ChannelPresenceStatus::Changed;
    // Read after the membership change and still under the ownership lock, with the level from the
    // entry looked up above.
    if (join) {
      outcome.grants = grants_of_joined(channels, channel, *user, nick);
    }
  }
  deliver_channel_notices(std::move(notices));
  return outcome;
}

std::expected<bool, LinkSinkError> apply_channel_definition(ChannelRegistry& channels,
                                                            std::int64_t link_id,
                                                            const LinkedChannelDefinition& definition) {
  const auto created = channels.apply_linked_channel_definition(link_id, definition);
  // This tests the result, not the bool inside it: a false value is a success that created no
  // channel.
  if (!created) {
    return std::unexpected(LinkSinkError::InboundChannelDefinition);
  }
  return *created;
}

std::expected<bool, LinkSinkError> channel_defined_by_link(const ChannelRegistry& channels,
                                                           std::int64_t link_id,
                                                           std::string_view channel) {
  const auto defined = channels.is_defined_by_link(link_id, channel);
  if (!defined) {
    return std::unexpected(LinkSinkError::InboundChannelDefinition);
  }
  return *defined;
}

} // namespace kestrum
