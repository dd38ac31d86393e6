// Level, cloak and link-type changes carried into the member entries of the channels,
// and the member lines that show or hide a user whose visibility changed.

#include <algorithm>
#include <utility>
#include <vector>

#include "channels/registry/channel_member_lines.hpp"
#include "channels/registry/channel_registry.hpp"
#include "core/user_level.hpp"
#include "encoding/unicode_case.hpp"
#include "protocol/frames/message_type.hpp"

namespace kestrum {
namespace {

using protocol::MessageType;

// `change(member)` for each member entry of `channel` under the folded nick (one per
// terminal of the user).
template <class Change>
void change_entries_of(Channel& channel, std::string_view folded, Change&& change) {
  // Compares with the stored folded_nick as is, so the caller must pass a nick already lowercased
  // with unicode_lowercase. The loop runs on after a match because the same user can hold several
  // entries in one channel.
  for (ChannelMember& member : channel.members) {
    if (member.folded_nick == folded) {
      change(member);
    }
  }
}

// Looks at local entries only; linked_members is not consulted. The same folded form is expected
// as for change_entries_of.
bool holds_nick(const Channel& channel, std::string_view folded) {
  return std::ranges::any_of(channel.members,
                             [&](const ChannelMember& member) { return member.folded_nick == folded; });
}

} // namespace

// Works by nick and walks the whole channel table, so every terminal of the user gets the new
// level, not just one session. It only updates stored entries and builds no notices.
void ChannelRegistry::update_member_level(std::string_view nick, std::uint64_t level) {
  const std::string folded = encoding::unicode_lowercase(nick);
  std::lock_guard lock(mutex_);
  for (auto& [key, channel] : state_.channels) {
    change_entries_of(channel, folded, [&](ChannelMember& member) {
      // The cloak can only be cleared here, not set: a cloaked member dropped below Moderator
      // loses it, and raising the level again later does not bring it back.
      member.level = level;
      // A member below Moderator cannot stay cloaked (the session registry uncloaks him).
      member.cloaked = member.cloaked && level >= user_level_number(UserLevel::Moderator);
    });
  }
}

// Takes no lock, so the caller must hold mutex_ during the call and for as long as it uses the
// pointers. They point straight into the member lists, and adding or removing members can
// invalidate them.
std::vector<ChannelMember*> ChannelRegistry::own_member_entries(const SessionHandle& session) {
  std::vector<ChannelMember*> entries;
  const auto entry = state_.session_channels.find(session);
  if (entry == state_.session_channels.end()) {
    // An unknown session gives an empty list here, while apply_cloak_visibility reports it as
    // StaleSession.
    return entries;
  }
  for (const std::string& key : entry->second) {
    Channel* channel = state_.find(key);
    if (channel == nullptr) {
      continue;
    }
    // Matching by handle picks the entry of this terminal alone; other terminals of the same user
    // are left out.
    const auto member = std::ranges::find(channel->members, session, &ChannelMember::handle);
    if (member != channel->members.end()) {
      entries.push_back(&*member);
    }
  }
  return entries;
}

// The value lands in link_type, which apply_cloak_visibility later copies into the member line.
// Channels where the nick has no entry stay unchanged.
void ChannelRegistry::update_member_speed(std::string_view nick, std::uint8_t link_speed) {
  const std::string folded = encoding::unicode_lowercase(nick);
  std::lock_guard lock(mutex_);
  for (auto& [key, channel] : state_.channels) {
    change_entries_of(channel, folded,
                      [&](ChannelMember& member) { member.link_type = link_speed; });
  }
}

// Finds the user's nick through the session, flips the cloak on all entries of that nick, and
// returns the lines for recipients who cannot see cloaked members. The notices are only built
// here; the caller delivers them.
std::expected<std::vector<ChannelNotification>, ChannelError>
ChannelRegistry::apply_cloak_visibility(const SessionHandle& session, bool cloaked) {
  const bool leech = leech_identity();
  std::vector<ChannelNotification> notices;
  std::lock_guard lock(mutex_);
  const auto entry = state_.session_channels.find(session);
  if (entry == state_.session_channels.end()) {
    // A session missing from the index is an error, but an indexed session without a member entry
    // yields an empty list further down.
    return std::unexpected(ChannelError::StaleSession);
  }
  // The index maps a session only to channel keys, so the nick is taken from the first channel in
  // which this handle has an entry.
  std::string folded;
  for (const std::string& key : entry->second) {
    const Channel* channel = state_.find(key);
    if (channel == nullptr) {
      continue;
    }
    const auto own = std::ranges::find(channel->members, session, &ChannelMember::handle);
    if (own != channel->members.end()) {
      folded = own->folded_nick;
      break;
    }
  }
  if (folded.empty()) {
    return notices;
  }
  std::vector<Channel*> affected;
  for (auto& [key, channel] : state_.channels) {
    // Takes in channels where only another terminal of the user sits, since the cloak applies to
    // the user and not to one session.
    if (entry->second.contains(key) || holds_nick(channel, folded)) {
      affected.push_back(&channel);
    }
  }
  // Sorting by id gives the notices a fixed channel order, independent of how the table iterates.
  std::ranges::sort(affected, {}, [](const Channel* channel) { return channel->id; });
  // To those who cannot see cloaked members, cloaking looks like leaving and uncloaking like
  // joining.
  const std::uint16_t type =
      cloaked ? wire(MessageType::ChannelMemberParted) : wire(MessageType::ChannelMemberJoined);
  for (Channel* channel : affected) {
    // Must come before the lines are built, because shown_name receives the entry and should find
    // the new cloak state in it.
    change_entries_of(*channel, folded, [&](ChannelMember& member) { member.cloaked = cloaked; });
    for (const ChannelMember& member : channel->members) {
      if (member.folded_nick != folded) {
        continue;
      }
      // One line per terminal, since file count and link type belong to the entry. An anonymous
      // channel reports 0 files instead of the real count.
      const MemberLine line{channel->shown_name(member, leech),
                            channel->anonymous ? 0 : member.shared_files, cloaked,
                            member.link_type};
      add_member_line(notices, *channel, type, line, frame_limit_,
                      [&](const ChannelMember& recipient) {
                        // Members above user level get no line, and neither do the user's own
                        // terminals.
                        return is_user_or_below(saturated_user_level(recipient.level)) &&
                               recipient.folded_nick != folded;
                      });
    }
  }
  return notices;
}

// False means a stale session; true is also returned when there was nobody to notify.
// apply_cloak_visibility has released mutex_ by the time delivery starts, which is handed the
// registry itself.
bool ChannelRegistry::show_cloak_change(const SessionHandle& session, bool cloaked) {
  auto notices = apply_cloak_visibility(session, cloaked);
  if (!notices) {
    return false;
  }
  deliver_membership_notifications(*this, ChannelNotificationBatch{std::move(*notices)});
  return true;
}

bool ChannelRegistry::show_linked_cloak_change(const NetworkUserView& user) {
  // The link id and slot narrow the search to this one remote terminal, so the same nick on
  // another link does not count. The lock is released between this lookup and
  // linked_cloak_notices, which therefore looks the channels up again by name.
  const std::vector<std::string> channels =
      channels_of_linked_user(user.name, std::pair{user.link_id, user.link_slot});
  if (channels.empty()) {
    return true;
  }
  auto notices = linked_cloak_notices(
      channels, CloakedUser{user.name, user.shared_files, user.cloaked, user.link_speed},
      user_level_number(user.level), user.cloaked);
  deliver_membership_notifications(*this, ChannelNotificationBatch{std::move(notices)});
  return true;
}

// Handles a cloaked user whose level crosses the line between ordinary and higher. Passing a
// session marks him as local; without one he is treated as a linked user.
std::vector<ChannelNotification>
ChannelRegistry::level_visibility_notices(std::span<const std::string> channels,
                                          const CloakedUser& user,
                                          std::optional<SessionHandle> session,
                                          std::uint64_t old_level, std::uint64_t new_level) {
  std::vector<ChannelNotification> notices;
  const bool was_ordinary = is_user_or_below(saturated_user_level(old_level));
  const bool is_ordinary = is_user_or_below(saturated_user_level(new_level));
  // Only a crossing matters: a change within the ordinary levels, or within the higher ones,
  // returns no notices.
  if (!user.cloaked || was_ordinary == is_ordinary) {
    return notices;
  }
  // This is the ordinary one of the two levels in both directions: the new level when he falls,
  // the old one when he rises. The joined and parted lines thus name him by the same kind of
  // level.
  const std::uint64_t shown_level = is_ordinary ? new_level : old_level;
  const std::uint16_t type =
      is_ordinary ? wire(MessageType::ChannelMemberJoined) : wire(MessageType::ChannelMemberParted);
  const std::string folded = encoding::unicode_lowercase(user.nick);
  const bool leech = leech_identity();
  std::lock_guard lock(mutex_);
  std::vector<std::string> keys;
  for (const std::string& name : channels) {
    if (is_keyable_name(name)) {
      keys.push_back(name_key(name));
    }
  }
  // For a local user, channels held by his other terminals are added too; the search in keys
  // prevents adding one that is already listed.
  if (session) {
    for (const auto& [key, channel] : state_.channels) {
      if (std::ranges::find(keys, key) == keys.end() && holds_nick(channel, folded)) {
        keys.push_back(key);
      }
    }
  }
  for (const std::string& key : keys) {
    Channel* channel = state_.find(key);
    if (channel == nullptr) {
      continue;
    }
    std::string shown = user.nick;
    if (session) {
      // Prefers the entry of this very session and falls back to another terminal of the same
      // nick; with neither, the plain nick is shown.
      auto own = std::ranges::find(channel->members, *session, &ChannelMember::handle);
      if (own == channel->members.end()) {
        own = std::ranges::find(channel->members, folded, &ChannelMember::folded_nick);
      }
      if (own != channel->members.end()) {
        // The level is changed on a copy, so rendering the name does not alter the stored entry.
        ChannelMember copy = *own;
        copy.level = shown_level;
        shown = channel->shown_name(copy, leech);
      }
    } else {
      shown = channel->shown_remote_name(user.nick, shown_level, leech, draw_);
    }
    const MemberLine line{std::move(shown), channel->anonymous ? 0 : user.shared_files,
                          user.cloaked, user.link_type};
    add_member_line(notices, *channel, type, line, frame_limit_, [&](const ChannelMember& member) {
      // Recipients are chosen by operator rights rather than by level alone. An ordinary member
      // has them when listed in operators; a higher one needs at least the channel's min_level, so
      // a higher member below min_level still gets the line.
      const bool operator_rights =
          is_user_or_below(saturated_user_level(member.level))
              ? std::ranges::any_of(channel->operators,
                                    [&](const std::string& name) {
                                      // The operator names are folded for the comparison because
                                      // the member side is already lowercase.
                                      return encoding::unicode_lowercase(name) == member.folded_nick;
                                    })
              : level_number_at_least(member.level, channel->min_level);
      if (operator_rights) {
        return false;
      }
      // Of a local user's own terminals, only the session passed in gets the line. For a linked
      // user no recipient is left out by nick.
      return !session || member.folded_nick != folded || member.handle == *session;
    });
  }
  return notices;
}

// Builds lines for a remote user from the values passed in and stores nothing in the channels. The
// level serves only to render his name.
std::vector<ChannelNotification>
ChannelRegistry::linked_cloak_notices(std::span<const std::string> channels,
                                      const CloakedUser& user, std::uint64_t level, bool cloaked) {
  std::vector<ChannelNotification> notices;
  const bool leech = leech_identity();
  std::lock_guard lock(mutex_);
  std::vector<Channel*> affected;
  for (const std::string& name : channels) {
    if (!is_keyable_name(name)) {
      continue;
    }
    Channel* channel = state_.find(name_key(name));
    // Names that lead to the same channel are collapsed, so its members do not get the line twice.
    if (channel != nullptr && std::ranges::find(affected, channel) == affected.end()) {
      affected.push_back(channel);
    }
  }
  std::ranges::sort(affected, {}, [](const Channel* channel) { return channel->id; });
  for (Channel* channel : affected) {
    const MemberLine line{channel->shown_remote_name(user.nick, level, leech, draw_),
                          channel->anonymous ? 0 : user.shared_files, cloaked, user.link_type};
    add_member_line(notices, *channel,
                    cloaked ? wire(MessageType::ChannelMemberParted)
                            : wire(MessageType::ChannelMemberJoined),
                    line, frame_limit_, [](const ChannelMember& member) {
                      return is_user_or_below(saturated_user_level(member.level));
                    });
  }
  return notices;
}

} // namespace kestrum
