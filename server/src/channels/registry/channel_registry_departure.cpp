// The end of a session: its terminal leaves every channel it joined at once.

#include <utility>

#include "channels/channel_registry.hpp"
#include "channels/registry/channel_member_lines.hpp"
#include "protocol/message_type.hpp"

namespace kestrum {
namespace {

constexpr std::uint16_t kMemberLeftType = protocol::wire(protocol::MessageType::ChannelMemberParted);

} // namespace

std::expected<ChannelDeparture, ChannelError>
ChannelRegistry::remove_session_from_channels(const SessionHandle& session) {
  const bool leech = leech_identity();
  ChannelDeparture departure;
  std::vector<GuildMemberHandOver> hand_over;
  {
    std::lock_guard lock(mutex_);
    const auto entry = state_.session_channels.find(session);
    if (entry == state_.session_channels.end()) {
      return departure;
    }
    const ChannelKeySet keys = std::move(entry->second);
    state_.session_channels.erase(entry);

    // Notices, while every channel still holds the departing entry (its anonymous number
    // and the presence of its other terminals decide what is shown and to whom).
    for (const std::string& key : keys) {
      const Channel* channel = state_.find(key);
      const ChannelMember* member = channel != nullptr ? channel->member_by_handle(session) : nullptr;
      if (member == nullptr) {
        continue;
      }
      const MemberPresence presence = channel->find_member(member->folded_nick, &session);
      if (!presence.local) {
        departure.channel_names.push_back(channel->name);
      }
      if (presence.any) {
        continue; // the user is still in the channel: nobody is told
      }
      const MemberLine line{.shown_name = channel->shown_name(*member, leech),
                            .shared_files = channel->anonymous ? 0 : member->shared_files,
                            .cloaked = member->cloaked,
                            .link_type = member->link_type};
      log_channel_event(channel->name, line.shown_name, ChannelLogEvent::Left);
      if (!encode_member_line(kMemberLeftType, channel->name, line, member->utf8, frame_limit_)) {
        departure.incomplete = true;
      }
      for (const ChannelMember& other : channel->members) {
        if (other.handle == session ||
            (member->cloaked && other.level < Channel::kModeratorLevel)) {
          continue;
        }
        auto frame = encode_member_line(kMemberLeftType, channel->name, line, other.utf8,
                                        frame_limit_);
        if (!frame) {
          departure.incomplete = true;
          continue;
        }
        departure.notifications.notifications.push_back(
            ChannelNotification{{std::move(*frame)}, other.outbox, other.control, other.handle});
      }
    }

    // Removal: a session that ends always leaves all its channels.
    for (const std::string& key : keys) {
      Channel* channel = state_.find(key);
      if (channel == nullptr) {
        continue;
      }
      channel->release_session_number(session);
      std::erase_if(channel->members,
                    [&](const ChannelMember& member) { return member.handle == session; });
      settle_channel(state_, key, true, hand_over);
    }
    ++state_.revision;
  }
  hand_over_guild_members(std::move(hand_over));
  return departure;
}

} // namespace kestrum
