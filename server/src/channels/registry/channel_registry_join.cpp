// The channel join (ChannelRegistry::join_channel) and the listing of a channel's members
// on linked servers and guild peers that joiners and the console see.

#include <algorithm>
#include <limits>
#include <memory>
#include <utility>

#include "channels/records/channel_names.hpp"
#include "channels/registry/channel_join_fanout.hpp"
#include "channels/registry/channel_member_lines.hpp"
#include "channels/registry/channel_registry.hpp"
#include "core/user_level.hpp"
#include "delivery/directory/user_directory.hpp"
#include "encoding/unicode_case.hpp"
#include "persistence/names/list_filters.hpp"
#include "protocol/frames/message_type.hpp"
#include "texts/login_welcome.hpp"
#include "texts/protocol_text.hpp"

namespace kestrum {
namespace {

constexpr std::uint16_t kJoinAckType = protocol::wire(protocol::MessageType::ChannelJoinAck);
constexpr std::uint16_t kMemberListEntryType =
    protocol::wire(protocol::MessageType::ChannelMemberListEntry);
constexpr std::uint16_t kMemberListEndType =
    protocol::wire(protocol::MessageType::ChannelMemberListEnd);

// The checks of a join into an existing channel, after the session's own entry.
std::expected<void, ChannelError> check_existing_channel_join(const Channel& channel,
                                                              const ChannelMember& joiner,
                                                              const ChannelJoinRequest& request,
                                                              std::size_t joined_channels) {
  const ChannelRuntimePolicy& policy = request.job.policy;
  if (!level_number_at_least(joiner.level, channel.min_level)) {
    return std::unexpected(ChannelError::PermissionDenied);
  }
  if (is_user_or_below(saturated_user_level(joiner.level)) &&
      channel.is_banned(joiner.nick, joiner.ipv4)) {
    return std::unexpected(ChannelError::PermissionDenied);
  }
  if (channel.has_operator_rights(joiner.nick, joiner.level)) {
    return {};
  }
  std::uint64_t limit = channel.member_limit;
  if (channel.anonymous) {
    limit = std::min<std::uint64_t>(limit, policy.anonymous_user_cap);
  }
  if (!joiner.limit_exempt && !channel.find_member(joiner.folded_nick).any) {
    const std::expected<std::uint64_t, ChannelError> count = channel.member_count();
    if (!count) {
      return std::unexpected(count.error());
    }
    if (limit <= *count) {
      return std::unexpected(ChannelError::ChannelFull);
    }
  }
  // A join through an invitation is not counted against the per-user limit.
  if (request.policy_checks && joined_channels >= policy.max_channels_per_user) {
    return std::unexpected(ChannelError::TooManyChannels);
  }
  return {};
}

// The checks of a join that would create the channel.
std::expected<void, ChannelError> check_new_channel_join(const ChannelMember& joiner,
                                                         const ChannelJoinRequest& request,
                                                         std::size_t channel_count,
                                                         std::size_t joined_channels) {
  const ChannelRuntimePolicy& policy = request.job.policy;
  const bool staff = is_moderator_or_above(saturated_user_level(joiner.level));
  if (!request.policy_checks || (!staff && !policy.allow_dynamic_create)) {
    return std::unexpected(ChannelError::DynamicCreateDenied);
  }
  if (channel_count >= policy.max_channels_total) {
    return std::unexpected(ChannelError::TooManyChannels);
  }
  if (!staff && joined_channels >= policy.max_channels_per_user) {
    return std::unexpected(ChannelError::TooManyChannels);
  }
  return {};
}

// One member list entry for the joiner; false when it cannot be encoded.
bool append_list_entry(std::vector<protocol::SharedBytes>& frames, std::string_view channel,
                       const MemberLine& line, const ChannelMember& joiner,
                       std::size_t frame_limit) {
  auto frame = encode_member_line(kMemberListEntryType, channel, line, joiner.utf8, frame_limit);
  if (!frame) {
    return false;
  }
  frames.push_back(std::move(*frame));
  return true;
}

} // namespace

std::vector<MemberLine> ChannelRegistry::remote_member_lines(Channel& channel,
                                                             std::unordered_set<std::string>& listed,
                                                             bool leech_identity) const {
  std::vector<MemberLine> lines;
  if (channel.linked_members.empty() && channel.guild_members.empty()) {
    return lines;
  }
  std::shared_ptr<const UserDirectory> directory;
  std::shared_ptr<GuildChannelPeers> guild;
  {
    std::shared_lock lock(cells_mutex_);
    directory = user_directory_;
    guild = guild_.lock();
  }
  if (directory) {
    for (const LinkedChannelMember& linked : channel.linked_members) {
      std::string folded = encoding::unicode_lowercase(linked.nick);
      if (listed.contains(folded)) {
        continue;
      }
      // The directory's view of the user on the entry's terminal, else as known anywhere;
      // an entry the directory places elsewhere is stale and left out.
      const std::vector<NetworkUserView> entries = directory->remote_user_entries(linked.nick);
      auto found = std::find_if(entries.begin(), entries.end(), [&](const NetworkUserView& view) {
        return view.link_slot == linked.terminal;
      });
      if (found == entries.end() && !entries.empty()) {
        found = entries.begin();
      }
      if (found == entries.end() || found->link_id != linked.link_id ||
          found->link_slot != linked.terminal) {
        continue;
      }
      listed.insert(std::move(folded));
      // The figure the user's server last published, as whois and the join notice show
      // it; none in an anonymous channel.
      lines.push_back(MemberLine{
          .shown_name = channel.shown_remote_name(found->name, user_level_number(found->level),
                                                  leech_identity, draw_),
          .shared_files = channel.anonymous ? 0 : found->shared_files,
          .cloaked = found->cloaked,
          .link_type = found->link_speed,
      });
    }
  }
  if (guild && !channel.is_private && !channel.anonymous) {
    for (const GuildChannelMember& member : channel.guild_members) {
      std::optional<GuildRelayedChannelUser> user =
          guild->relayed_channel_user(member.peer, member.nick);
      if (!user || user->hidden || !user->display_name) {
        continue;
      }
      if (!listed.insert(encoding::unicode_lowercase(*user->display_name)).second) {
        continue;
      }
      lines.push_back(MemberLine{.shown_name = std::move(*user->display_name),
                                 .shared_files = user->shared_files,
                                 .cloaked = false,
                                 .link_type = user->link_type});
    }
  }
  return lines;
}

std::expected<ChannelMembershipChange, ChannelError>
ChannelRegistry::join_channel(const ChannelJoinRequest& request) {
  if (!is_keyable_name(request.channel)) {
    return std::unexpected(ChannelError::InvalidChannel);
  }
  ChannelMember joiner = request.member;
  joiner.handle = request.session;
  if (joiner.folded_nick.empty()) {
    joiner.folded_nick = encoding::unicode_lowercase(joiner.nick);
  }
  const bool leech = leech_identity();
  const std::size_t limit = frame_limit_;
  std::vector<GuildMemberHandOver> hand_over;

  auto joined = [&]() -> std::expected<ChannelMembershipChange, ChannelError> {
    std::lock_guard lock(mutex_);
    if (auto installed = install_job_channels_locked(request.job, hand_over); !installed) {
      return std::unexpected(installed.error());
    }

    // The channel and its display name; a new channel's name is completed first.
    std::string key = name_key(request.channel);
    Channel* channel = state_.find(key);
    std::string display;
    if (channel != nullptr) {
      display = channel->name;
    } else if (request.policy_checks) {
      std::string completed = prepend_channel_hash(request.channel, request.hash_prefix);
      if (!check_joinable_channel_name(completed)) {
        return std::unexpected(ChannelError::InvalidChannel);
      }
      key = name_key(completed);
      channel = state_.find(key);
      display = channel != nullptr ? channel->name : std::move(completed);
    } else {
      display = request.channel;
    }
    if (display == "#") {
      return std::unexpected(ChannelError::InvalidChannel);
    }
    const auto entry = state_.session_channels.find(joiner.handle);
    if (entry == state_.session_channels.end()) {
      return std::unexpected(ChannelError::StaleSession);
    }
    if (entry->second.contains(key)) {
      return ChannelMembershipChange{};
    }
    const std::expected<void, ChannelError> admitted =
        channel != nullptr
            ? check_existing_channel_join(*channel, joiner, request, entry->second.size())
            : check_new_channel_join(joiner, request, state_.channels.size(), entry->second.size());
    if (!admitted) {
      return std::unexpected(admitted.error());
    }

    // Admission: what the joiner and the members see, built before anything is recorded.
    const MemberPresence presence =
        channel != nullptr ? channel->find_member(joiner.folded_nick) : MemberPresence{};
    if (channel != nullptr) {
      channel->assign_anonymous_number(joiner.handle, joiner.folded_nick, draw_);
    }
    const bool anonymous = channel != nullptr && channel->anonymous;
    const std::string shown = channel != nullptr ? channel->shown_name(joiner, leech) : joiner.nick;
    std::string new_topic;
    std::string new_motd;
    if (channel == nullptr) {
      new_topic = default_channel_topic(language_, display);
      new_motd = render_default_channel_motd(language_, display);
    }
    const std::string& topic = channel != nullptr ? channel->topic : new_topic;
    const std::string& motd = channel != nullptr ? channel->motd : new_motd;
    const MemberLine own_line{
        .shown_name = shown,
        .shared_files = anonymous ? 0 : joiner.shared_files,
        .cloaked = joiner.cloaked,
        .link_type = joiner.link_type,
    };
    // Leeches and Users with operator rights are always announced as operators; for
    // Moderators and above the request decides.
    const bool rights = channel != nullptr
                            ? channel->has_operator_rights(joiner.nick, joiner.level)
                            : is_moderator_or_above(saturated_user_level(joiner.level));
    const bool operator_notice = rights && (is_user_or_below(saturated_user_level(joiner.level)) ||
                                            request.announce_operator);

    // The members' notices.
    ChannelNotificationBatch notices;
    if (channel != nullptr && !presence.any && !channel->members.empty()) {
      std::vector<ChannelNoticeMember> fanout;
      fanout.reserve(channel->members.size());
      for (const ChannelMember& member : channel->members) {
        fanout.push_back(ChannelNoticeMember{member.nick, member.level, member.utf8});
      }
      const MembershipNotice notice{
          .channel_name = display,
          .newcomer = ChannelNewcomer{.shown_name = shown,
                                      .shared_files = own_line.shared_files,
                                      .cloaked = joiner.cloaked,
                                      .link_speed = joiner.link_type},
          .announce_operator = operator_notice,
          .server_alias = request.server_alias,
          .notice_language = language_,
          .max_payload = limit,
      };
      auto targets = collect_local_join_targets(channel, notice, presence.any, fanout);
      if (!targets) {
        return std::unexpected(targets.error());
      }
      notices.notifications.reserve(targets->size());
      for (FanoutTarget& target : *targets) {
        const ChannelMember& member = channel->members[target.member];
        notices.notifications.push_back(ChannelNotification{
            std::move(target.frames), member.outbox, member.control, member.handle});
      }
    }

    // The joiner's frames.
    std::vector<protocol::SharedBytes> frames;
    auto ack = encode_channel_name_frame(kJoinAckType, display, joiner.utf8, limit);
    if (!ack) {
      return std::unexpected(ack.error());
    }
    frames.push_back(std::move(*ack));
    const bool sees_cloaked = is_moderator_or_above(saturated_user_level(joiner.level));
    if (channel != nullptr) {
      for (const ChannelMember* member : distinct_members(channel->members, joiner.folded_nick)) {
        if (member->cloaked && !sees_cloaked) {
          continue;
        }
        const MemberLine line{.shown_name = channel->shown_name(*member, leech),
                              .shared_files = anonymous ? 0 : member->shared_files,
                              .cloaked = member->cloaked,
                              .link_type = member->link_type};
        if (!append_list_entry(frames, display, line, joiner, limit)) {
          return std::unexpected(ChannelError::Encoding);
        }
      }
      if (!channel->linked_members.empty() || !channel->guild_members.empty()) {
        std::unordered_set<std::string> listed;
        for (const ChannelMember& member : channel->members) {
          listed.insert(member.folded_nick);
        }
        listed.insert(joiner.folded_nick);
        for (const MemberLine& line : remote_member_lines(*channel, listed, leech)) {
          if (line.cloaked && !sees_cloaked) {
            continue;
          }
          if (!append_list_entry(frames, display, line, joiner, limit)) {
            return std::unexpected(ChannelError::Encoding);
          }
        }
      }
    }
    if (!append_list_entry(frames, display, own_line, joiner, limit)) {
      return std::unexpected(ChannelError::Encoding);
    }
    auto end = encode_channel_name_frame(kMemberListEndType, display, joiner.utf8, limit);
    auto topic_frame = encode_channel_topic_frame(display, topic, joiner.utf8, limit);
    if (!end || !topic_frame) {
      return std::unexpected(ChannelError::Encoding);
    }
    frames.push_back(std::move(*end));
    frames.push_back(std::move(*topic_frame));
    std::vector<protocol::SharedBytes> motd_frames =
        encode_channel_motd_frames(display, motd, joiner.utf8, limit);
    frames.insert(frames.end(), std::make_move_iterator(motd_frames.begin()),
                  std::make_move_iterator(motd_frames.end()));
    if (operator_notice) {
      const std::string text =
          render_protocol_text(ProtocolTextKey::SERVER_CHANOP_SELF, language_,
                               {{"server_alias", request.server_alias}, {"channel", display}});
      auto notice = encode_server_channel_message(display, text, joiner.utf8, limit);
      if (!notice) {
        return std::unexpected(notice.error());
      }
      frames.push_back(std::move(*notice));
    }

    // Record.
    if (channel != nullptr) {
      channel->members.push_back(joiner);
    } else {
      if (state_.next_channel_id == std::numeric_limits<std::uint64_t>::max()) {
        return std::unexpected(ChannelError::Storage);
      }
      Channel created = Channel::new_bare(display, state_.next_channel_id++);
      created.topic = std::move(new_topic);
      created.motd = std::move(new_motd);
      created.members.push_back(joiner);
      state_.channels.emplace(key, std::move(created));
    }
    entry->second.insert(std::move(key));
    ++state_.revision;
    // The user's first appearance in the channel is logged; another terminal is not.
    if (!presence.any) {
      log_channel_event(display, shown, ChannelLogEvent::Joined);
    }
    return ChannelMembershipChange{
        .frames = std::move(frames),
        .notifications = std::move(notices),
        .canonical_name = std::move(display),
        .member_changed = true,
        .link_relay = !presence.local,
    };
  }();
  hand_over_guild_members(std::move(hand_over));
  return joined;
}

} // namespace kestrum
