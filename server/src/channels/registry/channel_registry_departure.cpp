// A terminal's part of one channel, and the end of a session: its terminal leaves every
// channel it joined at once.

#include <utility>

#include "channels/channel_registry.hpp"
#include "channels/registry/channel_member_lines.hpp"
#include "core/diagnostic_line.hpp"
#include "persistence/list_filters.hpp"
#include "protocol/message_type.hpp"

namespace kestrum {
namespace {

constexpr std::uint16_t kMemberLeftType = protocol::wire(protocol::MessageType::ChannelMemberParted);
constexpr std::uint16_t kPartAckType = protocol::wire(protocol::MessageType::ChannelPart);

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
        const MemberLine line{.shown_name = channel->shown_name(*member, leech),
                              .shared_files = channel->anonymous ? 0 : member->shared_files,
                              .cloaked = member->cloaked,
                              .link_type = member->link_type};
        log_channel_event(channel->name, line.shown_name, ChannelLogEvent::Left);
        for (const ChannelMember& other : channel->members) {
          if (other.handle == request.session ||
              (member->cloaked && other.level < Channel::kModeratorLevel)) {
            continue;
          }
          auto frame =
              encode_member_line(kMemberLeftType, channel->name, line, other.utf8, frame_limit_);
          if (!frame) {
            ++skipped;
            continue;
          }
          change.notifications.notifications.push_back(
              ChannelNotification{{std::move(*frame)}, other.outbox, other.control, other.handle});
        }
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
