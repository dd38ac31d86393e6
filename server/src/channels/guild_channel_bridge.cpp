#include "channels/guild_channel_bridge.hpp"

#include <algorithm>

#include "channels/registry/channel_registry.hpp"

namespace kestrum {

std::optional<std::pair<std::string, std::string>>
GuildChannelBridge::visible_channel_name(std::string_view channel) const {
  return channels_->visible_channel_name(channel);
}

bool GuildChannelBridge::is_guild_member(std::string_view peer, std::string_view nick,
                                         std::string_view channel) const {
  const std::vector<std::string> joined = channels_->channels_of_user(nick, peer);
  const auto visible = channels_->visible_channel_name(channel);
  if (!visible) {
    return false;
  }
  return std::ranges::any_of(joined, [&](const std::string& name) { return name == visible->second; });
}

GuildChannelServices::MembershipChange GuildChannelBridge::apply_guild_membership(std::string_view nick,
                                                                                  std::string_view peer,
                                                                                  std::string_view channel,
                                                                                  bool joining) {
  auto changed = channels_->set_guild_member(nick, peer, channel, joining);
  if (!changed) {
    return MembershipChange{false, std::nullopt};
  }
  return MembershipChange{true, std::move(*changed)};
}

bool GuildChannelBridge::notify_membership(const GuildChannelNotice& notice) {
  auto notices = channels_->linked_membership_notices(LinkedMembershipNotice{
      .nick = notice.shown_name,
      .shared_files = notice.shared_files,
      .link_type = notice.speed,
      .level = 1,
      .cloaked = notice.cloaked,
      .channel = notice.channel,
      .joining = notice.joining,
      .operator_notice = false,
      .server_alias = {},
  });
  if (!notices) {
    return false;
  }
  ChannelNotificationBatch batch;
  batch.notifications = std::move(*notices);
  deliver_membership_notifications(*channels_, std::move(batch));
  return true;
}

bool GuildChannelBridge::send_channel_text(const GuildChannelLine& line) {
  const auto delivered = channels_->deliver_guild_member_text(line, rules_ ? rules_() : RelayedLineRules{});
  return delivered.has_value() && *delivered == ChannelTextOutcome::Delivered;
}

std::vector<std::string> GuildChannelBridge::channels_of_user(std::string_view nick, std::string_view peer) const {
  return channels_->channels_of_user(nick, peer);
}

GuildChannelServices::InviteLookup GuildChannelBridge::invite_channel(std::string_view channel) const {
  auto snapshot = channels_->channel_snapshot(channel);
  if (!snapshot) {
    return InviteLookup{false, std::nullopt};
  }
  if (!*snapshot) {
    return InviteLookup{true, std::nullopt};
  }
  return InviteLookup{true, GuildInviteChannel{(*snapshot)->name, (*snapshot)->topic}};
}

std::vector<GuildSharedChannel> GuildChannelBridge::shared_channels() const {
  std::vector<GuildSharedChannel> shared;
  for (const PublicChannel& channel : channels_->public_channels()) {
    GuildSharedChannel entry{channel.name, channel.topic, {}};
    // A channel that went away in between is still told of, without members.
    if (auto snapshot = channels_->guild_channel_snapshot(channel.name); snapshot && *snapshot) {
      entry.name = (*snapshot)->name;
      entry.topic = (*snapshot)->topic;
      for (const MemberLine& member : (*snapshot)->members) {
        entry.members.push_back(GuildChannelMemberFigures{member.shown_name, member.shared_files, member.link_type});
      }
    }
    shared.push_back(std::move(entry));
  }
  return shared;
}

std::optional<std::vector<NetworkUserView>>
GuildChannelBridge::channel_member_views(std::string_view channel) const {
  if (!directory_) {
    return std::nullopt;
  }
  const std::vector<LinkedChannelMember> members = channels_->linked_member_list(channel);
  std::vector<NetworkUserView> views;
  views.reserve(members.size());
  for (const LinkedChannelMember& member : members) {
    for (NetworkUserView& entry : directory_->remote_user_entries(member.nick)) {
      if (entry.link_id == member.link_id && entry.link_slot == member.terminal) {
        views.push_back(std::move(entry));
        break; // a member sits once per link and server
      }
    }
  }
  return views;
}

} // namespace kestrum
