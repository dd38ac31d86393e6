// A terminal's part of one channel, and the end of a session: its terminal leaves every
// channel it joined at once.

#include <utility>

#include "channels/registry/channel_member_lines.hpp"
#include "channels/registry/channel_registry.hpp"
#include "core/diagnostic_line.hpp"
#include "core/user_level.hpp"
#include "persistence/names/list_filters.hpp"
#include "protocol/frames/message_type.hpp"

namespace kestrum {
namespace {

constexpr std::uint16_t kMemberLeftType = protocol::wire(protocol::MessageType::ChannelMemberParted);
constexpr std::uint16_t kPartAckType = protocol::wire(protocol::MessageType::ChannelPart);

// The line of `member` leaving `channel`, as the other members are shown it.
MemberLine departed_line(const Channel& channel, const ChannelMember& member, bool leech) {
  return MemberLine{.shown_name = channel.shown_name(member, leech),
                    .shared_files = channel.anonymous ? 0 : member.shared_files,
                    .cloaked = member.cloaked,
                    .link_type = member.link_type};
}

// Adds the departure of `member` (the terminal `session`) to every other member who may
// see it: a cloaked member's only to moderators. Answers how many it could not be built for.
std::uint64_t tell_departure(std::vector<ChannelNotification>& notices, const Channel& channel,
                             const ChannelMember& member, const SessionHandle& session,
                             const MemberLine& line, std::size_t frame_limit) {
  return add_member_line(
      notices, channel, kMemberLeftType, line, frame_limit, [&](const ChannelMember& other) {
        return other.handle != session &&
               !(member.cloaked && is_user_or_below(saturated_user_level(other.level)));
      });
}

} // namespace

std::expected<ChannelMembershipChange, ChannelError>
ChannelRegistry::leave_channel(const ChannelPartRequest& request) {
  const bool leech = leech_identity();
  ChannelMembershipChange change;
  std::vector<GuildMemberHandOver> hand_over;
  std::uint64_t skipped = 0;
  {
    std::lock_guard lock(mutex_);
    if (auto installed = install_job_channels_locked(request.job, hand_over); !installed) {
      return std::unexpected(installed.error());
    }
    Channel* channel = is_keyable_name(request.channel) ? state_.find(name_key(request.channel))
                                                        : nullptr;
    const ChannelMember* member =
        channel != nullptr ? channel->member_by_handle(request.session) : nullptr;
    if (member != nullptr) {
      const std::string key = name_key(channel->name);
      auto ack = encode_channel_name_frame(kPartAckType, channel->name, member->utf8, frame_limit_);
      if (!ack) {
        return std::unexpected(ack.error());
      }
      change.frames.push_back(std::move(*ack));
      change.canonical_name = channel->name;
      const MemberPresence presence = channel->find_member(member->folded_nick, &request.session);
      if (!presence.any) {
        const MemberLine line = departed_line(*channel, *member, leech);
        log_channel_event(channel->name, line.shown_name, ChannelLogEvent::Left);
        skipped += tell_departure(change.notifications.notifications, *channel, *member,
                                  request.session, line, frame_limit_);
      }
      change.member_changed = true;
      change.link_relay = !presence.local;
      channel->release_session_number(request.session);
      std::erase_if(channel->members,
                    [&](const ChannelMember& entry) { return entry.handle == request.session; });
      if (const auto entry = state_.session_channels.find(request.session);
          entry != state_.session_channels.end()) {
        entry->second.erase(key);
      }
      settle_channel(state_, key, true, hand_over);
      ++state_.revision;
    }
  }
  if (skipped > 0) {
    DiagnosticLine("KESTRUM_CHANNEL_MEMBERSHIP_DEGRADED part-notice")
        .field("error", error_text(ChannelError::Encoding))
        .field("recipients", skipped)
        .emit();
  }
  hand_over_guild_members(std::move(hand_over));
  return change;
}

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
      const MemberLine line = departed_line(*channel, *member, leech);
      log_channel_event(channel->name, line.shown_name, ChannelLogEvent::Left);
      if (!encode_member_line(kMemberLeftType, channel->name, line, member->utf8, frame_limit_)) {
        departure.incomplete = true;
      }
      if (tell_departure(departure.notifications.notifications, *channel, *member, session, line,
                         frame_limit_) > 0) {
        departure.incomplete = true;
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
