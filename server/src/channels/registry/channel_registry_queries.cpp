// The channel registry's reads: member status and views, settings snapshots, the
// channels of a session or a remote user, the link sync snapshot, and the kick notice.

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "channels/registry/channel_member_lines.hpp"
#include "channels/registry/channel_registry.hpp"
#include "channels/registry/channel_registry_reads.hpp"
#include "core/user_level.hpp"
#include "encoding/unicode_case.hpp"
#include "persistence/names/list_filters.hpp"
#include "texts/message_replies.hpp"
#include "texts/protocol_text.hpp"

namespace kestrum {
namespace {

// The display names of `picked` channels in creation order.
std::vector<std::string> names_by_creation(std::vector<const Channel*>& picked) {
  // Sorts the caller's vector in place. The caller must hold mutex_ because the pointers lead into
  // the registry; the returned names are copies and may outlive the lock.
  std::sort(picked.begin(), picked.end(),
            [](const Channel* a, const Channel* b) { return a->id < b->id; });
  std::vector<std::string> names;
  names.reserve(picked.size());
  for (const Channel* channel : picked) {
    names.push_back(channel->name);
  }
  return names;
}

// Folds the nick itself, so callers pass it in any case. Linked members are not counted.
bool has_local_member_named(const Channel& channel, std::string_view nick) {
  const std::string folded = encoding::unicode_lowercase(nick);
  return std::any_of(channel.members.begin(), channel.members.end(),
                     [&](const ChannelMember& member) { return member.folded_nick == folded; });
}

} // namespace

// An absent channel gives nullopt, which differs from a status with is_member false. The level
// comes from the caller and not from a member entry, so the rights can be asked for someone who is
// not in the channel.
std::expected<std::optional<MemberStatus>, ChannelError>
ChannelRegistry::member_status(std::string_view channel, std::string_view nick,
                               std::uint64_t level) const {
  return read_channel(channel, [&](const Channel* found)
                                   -> std::expected<std::optional<MemberStatus>, ChannelError> {
    if (found == nullptr) {
      return std::nullopt;
    }
    return MemberStatus{.is_member = has_local_member_named(*found, nick),
                        .has_operator_rights = found->has_operator_rights(nick, level)};
  });
}

// An absent channel counts as not a member; an error can come only from read_channel, as the
// callback returns none.
std::expected<bool, ChannelError> ChannelRegistry::has_member_named(std::string_view channel,
                                                                    std::string_view nick) const {
  return read_channel(channel, [&](const Channel* found) -> std::expected<bool, ChannelError> {
    return found != nullptr && has_local_member_named(*found, nick);
  });
}

// Asks about one terminal: a user who is in the channel through another session gets false here,
// while has_member_named would give true.
std::expected<bool, ChannelError>
ChannelRegistry::is_member_session(std::string_view channel, const SessionHandle& session) const {
  return read_channel(channel, [&](const Channel* found) -> std::expected<bool, ChannelError> {
    return found != nullptr && found->member_by_handle(session) != nullptr;
  });
}

// An unusable name, an absent channel and a session that is not a member all give nullopt, so the
// caller cannot tell them apart. On success the channel's stored spelling is returned rather than
// the one passed in.
std::optional<std::string> ChannelRegistry::member_channel_name(const SessionHandle& session,
                                                                std::string_view channel) const {
  // The name is tested before name_key is called on it; the other lookups by name in these methods
  // keep the same order.
  if (!is_keyable_name(channel)) {
    return std::nullopt;
  }
  const std::string key = name_key(channel);
  std::lock_guard lock(mutex_);
  const Channel* found = state_.find(key);
  if (found == nullptr || found->member_by_handle(session) == nullptr) {
    return std::nullopt;
  }
  return found->name;
}

std::expected<std::optional<ChannelSnapshot>, ChannelError>
ChannelRegistry::channel_snapshot(std::string_view channel) const {
  // The snapshot is made inside the read_channel callback, where the channel pointer is available;
  // the pointer itself is not handed out.
  return read_channel(channel, [](const Channel* found)
                                   -> std::expected<std::optional<ChannelSnapshot>, ChannelError> {
    if (found == nullptr) {
      return std::nullopt;
    }
    return found->snapshot();
  });
}

// Nick and level feed only has_operator_rights. Membership is not tested, so a caller that needs
// it must ask separately.
std::expected<std::optional<MemberChannelView>, ChannelError>
ChannelRegistry::channel_view_for_member(std::string_view nick, std::uint64_t level,
                                         std::string_view channel) const {
  return read_channel(channel, [&](const Channel* found)
                                   -> std::expected<std::optional<MemberChannelView>, ChannelError> {
    if (found == nullptr) {
      return std::nullopt;
    }
    return MemberChannelView{
        .min_level = found->min_level,
        .name = found->name,
        .voices = found->voices,
        .locally_defined = found->locally_defined,
        .moderated = (found->modes & ChannelModes::kModerated) != 0,
        .has_operator_rights = found->has_operator_rights(nick, level),
    };
  });
}

// Absence is reported before rights are judged, so asking for a channel that does not exist gives
// nullopt and not PermissionDenied, even to an ordinary user.
std::expected<std::optional<OperatorChannelView>, ChannelError>
ChannelRegistry::operator_view(std::string_view nick, std::uint64_t level,
                               std::string_view channel) const {
  return read_channel(channel, [&](const Channel* found)
                                   -> std::expected<std::optional<OperatorChannelView>, ChannelError> {
    if (found == nullptr) {
      return std::nullopt;
    }
    // A level above user passes at once; an ordinary user passes only with operator rights in this
    // channel. The ban list is copied out only after this test.
    if (is_user_or_below(saturated_user_level(level)) && !found->has_operator_rights(nick, level)) {
      return std::unexpected(ChannelError::PermissionDenied);
    }
    return OperatorChannelView{
        .name = found->name, .bans = found->bans, .locally_defined = found->locally_defined};
  });
}

// Returns the lookup key together with the display name. Private and anonymous channels answer
// exactly like absent ones, so their existence is not revealed.
std::optional<std::pair<std::string, std::string>>
ChannelRegistry::visible_channel_name(std::string_view channel) const {
  if (!is_keyable_name(channel)) {
    return std::nullopt;
  }
  std::string key = name_key(channel);
  std::lock_guard lock(mutex_);
  const Channel* found = state_.find(key);
  if (found == nullptr || found->is_private || found->anonymous) {
    return std::nullopt;
  }
  // The key is moved out, which is why it is not const and why this has to follow the lookup that
  // uses it.
  return std::pair{std::move(key), found->name};
}

// Applies the same visibility test as visible_channel_name. The result follows the iteration order
// of the table and is not sorted by id, unlike the name lists made by names_by_creation.
std::vector<PublicChannel> ChannelRegistry::public_channels() const {
  std::vector<PublicChannel> visible;
  std::lock_guard lock(mutex_);
  for (const auto& [key, channel] : state_.channels) {
    if (!channel.is_private && !channel.anonymous) {
      visible.push_back(PublicChannel{key, channel.name, channel.topic});
    }
  }
  return visible;
}

// Returns a copy, so the caller can read it without the lock. An empty list can mean an unusable
// name, an absent channel or a channel without linked members.
std::vector<LinkedChannelMember> ChannelRegistry::linked_member_list(std::string_view channel) const {
  if (!is_keyable_name(channel)) {
    return {};
  }
  const std::string key = name_key(channel);
  std::lock_guard lock(mutex_);
  const Channel* found = state_.find(key);
  return found != nullptr ? found->linked_members : std::vector<LinkedChannelMember>{};
}

// The frames are encoded for one terminal: the utf8 setting of its own entry and the registry's
// frame limit are used.
std::expected<std::optional<std::vector<protocol::SharedBytes>>, ChannelError>
ChannelRegistry::motd_frames_for_member(const SessionHandle& session,
                                        std::string_view channel) const {
  return read_channel(
      channel,
      [&](const Channel* found)
          -> std::expected<std::optional<std::vector<protocol::SharedBytes>>, ChannelError> {
        // Folds two cases into one null test, so an absent channel and a session outside the
        // channel both give nullopt.
        const ChannelMember* member = found != nullptr ? found->member_by_handle(session) : nullptr;
        if (member == nullptr) {
          return std::nullopt;
        }
        return encode_channel_motd_frames(found->name, found->motd, member->utf8, frame_limit_);
      });
}

// Gives the name under which others see the nick in this channel. Without a channel there is
// nothing to disguise, and the nick comes back as passed.
std::expected<std::string, ChannelError> ChannelRegistry::member_view(std::string_view channel,
                                                                      std::string_view nick) const {
  const bool leech = leech_identity();
  return read_channel(channel, [&](const Channel* found) -> std::expected<std::string, ChannelError> {
    if (found == nullptr) {
      return std::string(nick);
    }
    return found->shown_member_name(nick, found->anonymous_label, leech);
  });
}

// Builds the notice separately for each member entry, because the shown actor and the text
// encoding depend on who reads it. The entries are those present at the time of the call, so the
// target gets a notice only if his entry is still there.
std::expected<std::vector<ChannelNotification>, ChannelError>
ChannelRegistry::kick_notifications(std::string_view channel, std::string_view actor,
                                    bool actor_cloaked, std::string_view target,
                                    std::string_view reason) const {
  const bool leech = leech_identity();
  return read_channel(channel, [&](const Channel* found)
                                   -> std::expected<std::vector<ChannelNotification>, ChannelError> {
    std::vector<ChannelNotification> notices;
    if (found == nullptr) {
      return notices;
    }
    // Both shown names are worked out once, since they do not depend on the recipient. The actor's
    // fallback label is the word Operator, the target's is the channel's anonymous label.
    const std::string actor_shown = found->shown_member_name(actor, "Operator", leech);
    const std::string target_shown =
        found->shown_member_name(target, found->anonymous_label, leech);
    for (const ChannelMember& member : found->members) {
      // With a cloaked actor, an ordinary member reads Operator while a member above user level
      // reads the actor's shown name. With an uncloaked actor everyone gets the shown name.
      const bool hidden = actor_cloaked && is_user_or_below(saturated_user_level(member.level));
      const std::string text = render_channel_kick_notice(
          language_, hidden ? std::string_view("Operator") : std::string_view(actor_shown),
          target_shown, found->name, reason, true);
      auto frame = encode_server_channel_message(found->name, text, member.utf8, frame_limit_);
      // A text that cannot be encoded for this member skips him alone; the remaining members still
      // get their notices.
      if (!frame) {
        continue;
      }
      // The outbox, control and handle travel with the frame, so delivery needs no further look
      // into the channel.
      notices.push_back(
          ChannelNotification{{std::move(*frame)}, member.outbox, member.control, member.handle});
    }
    return notices;
  });
}

// An unknown session gives an empty list here, where channels_of_session reports StaleSession. The
// names are sorted as text, not by creation.
std::optional<std::vector<std::string>>
ChannelRegistry::memberships_of_session(const SessionHandle& session) const {
  std::vector<std::string> names;
  {
    // The inner block ends the lock before the sort, which works on copied names only.
    std::lock_guard lock(mutex_);
    const auto entry = state_.session_channels.find(session);
    if (entry == state_.session_channels.end()) {
      return names;
    }
    for (const std::string& key : entry->second) {
      if (const Channel* channel = state_.find(key)) {
        names.push_back(channel->name);
      }
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Separates a session missing from the index, which is an error, from an indexed one without
// channels, which gives an empty list.
std::expected<std::vector<std::string>, ChannelError>
ChannelRegistry::channels_of_session(const SessionHandle& session) const {
  std::lock_guard lock(mutex_);
  const auto entry = state_.session_channels.find(session);
  if (entry == state_.session_channels.end()) {
    return std::unexpected(ChannelError::StaleSession);
  }
  std::vector<const Channel*> picked;
  for (const std::string& key : entry->second) {
    // A key without a channel behind it is skipped, so the index may name a channel that is gone
    // without failing the call.
    if (const Channel* channel = state_.find(key)) {
      picked.push_back(channel);
    }
  }
  return names_by_creation(picked);
}

// Searches guild_members, not the local or linked lists. The peer must match exactly while the
// nick is compared without regard to case, so the same nick under another peer is not found.
std::vector<std::string> ChannelRegistry::channels_of_user(std::string_view nick,
                                                           std::string_view peer) const {
  const std::string folded = encoding::unicode_lowercase(nick);
  std::lock_guard lock(mutex_);
  std::vector<const Channel*> picked;
  for (const auto& [key, channel] : state_.channels) {
    const bool holds = std::any_of(
        channel.guild_members.begin(), channel.guild_members.end(),
        [&](const GuildChannelMember& member) {
          return member.peer == peer && encoding::unicode_lowercase(member.nick) == folded;
        });
    if (holds) {
      picked.push_back(&channel);
    }
  }
  return names_by_creation(picked);
}

// Without a location, the nick on any link is enough. With one, both link id and terminal must
// match: for a user at link 3, slot 7, an entry of the same nick at link 3, slot 8 does not count.
std::vector<std::string> ChannelRegistry::channels_of_linked_user(
    std::string_view nick, std::optional<std::pair<std::int64_t, std::int32_t>> location) const {
  const std::string folded = encoding::unicode_lowercase(nick);
  std::lock_guard lock(mutex_);
  std::vector<const Channel*> picked;
  for (const auto& [key, channel] : state_.channels) {
    const bool holds = std::any_of(
        channel.linked_members.begin(), channel.linked_members.end(),
        [&](const LinkedChannelMember& member) {
          return encoding::unicode_lowercase(member.nick) == folded &&
                 (!location ||
                  (member.link_id == location->first && member.terminal == location->second));
        });
    if (holds) {
      picked.push_back(&channel);
    }
  }
  return names_by_creation(picked);
}

// Read under the lock because the revision belongs to the state that mutex_ guards; it may have
// moved on by the time the caller uses it.
std::uint64_t ChannelRegistry::current_revision() const {
  std::lock_guard lock(mutex_);
  return state_.revision;
}

namespace {

// One channel as a link's sync or a re-announcement tells of it; `seen` is scratch.
ChannelSyncEntry sync_entry_of(const Channel& channel, std::unordered_set<std::string>& seen) {
  // The values are matched to the fields by position, so a new or reordered field in
  // ChannelSyncEntry must be followed here. The empty braces are the member list, filled below;
  // the anonymous label is present only when the channel is anonymous.
  ChannelSyncEntry entry{channel.name,
                         channel.topic,
                         channel.operators,
                         channel.voices,
                         {},
                         channel.min_level,
                         channel.modes,
                         channel.member_limit,
                         channel.anonymous ? std::optional(channel.anonymous_label) : std::nullopt,
                         channel.bans};
  // The set is shared between calls to reuse its storage. Without the clear, a user already listed
  // for one channel would be missing from the next.
  seen.clear();
  // Local members go first, so a nick that is also linked keeps its local spelling. Two local
  // terminals of Ann and a linked ANN give a single Ann.
  for (const ChannelMember& member : channel.members) {
    if (seen.insert(member.folded_nick).second) {
      entry.members.push_back(member.nick);
    }
  }
  for (const LinkedChannelMember& member : channel.linked_members) {
    // Linked entries are folded here because the set holds the lowercase nicks of the local
    // members.
    if (seen.insert(encoding::unicode_lowercase(member.nick)).second) {
      entry.members.push_back(member.nick);
    }
  }
  return entry;
}

} // namespace

// The lock is held over the whole build, so all entries describe the same moment.
std::vector<ChannelSyncEntry> ChannelRegistry::channel_sync_snapshot() const {
  std::vector<ChannelSyncEntry> entries;
  std::lock_guard lock(mutex_);
  std::vector<const Channel*> picked;
  picked.reserve(state_.channels.size());
  for (const auto& [key, channel] : state_.channels) {
    picked.push_back(&channel);
  }
  // Orders the channels by id, so the snapshot lists them in creation order whatever the table's
  // own order is.
  std::sort(picked.begin(), picked.end(),
            [](const Channel* a, const Channel* b) { return a->id < b->id; });
  entries.reserve(picked.size());
  std::unordered_set<std::string> seen;
  for (const Channel* channel : picked) {
    entries.push_back(sync_entry_of(*channel, seen));
  }
  return entries;
}

// Entries follow the order of the names passed in, not creation order. A name that is unusable or
// has no channel is left out, so the result can be shorter than the input and must not be matched
// to it by position.
std::vector<ChannelSyncEntry>
ChannelRegistry::channel_sync_entries(std::span<const std::string> names) const {
  std::vector<ChannelSyncEntry> entries;
  std::unordered_set<std::string> seen;
  std::lock_guard lock(mutex_);
  for (const std::string& name : names) {
    if (!is_keyable_name(name)) {
      continue;
    }
    if (const Channel* channel = state_.find(name_key(name))) {
      entries.push_back(sync_entry_of(*channel, seen));
    }
  }
  return entries;
}

// The optional is passed on as stored, so callers must handle the case where no revision is set.
std::optional<std::uint64_t> ChannelRegistry::installed_registered_revision() const {
  std::lock_guard lock(mutex_);
  return state_.registered_revision;
}

} // namespace kestrum
