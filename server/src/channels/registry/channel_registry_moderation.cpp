// Moderation of live channels: the operator list, the minimum level, the member limit,
// the voice and ban lists, the stored bans, the change notices for the members, and the
// clear or drop of a whole channel.

#include <algorithm>
#include <utility>

#include "channels/registry/channel_member_lines.hpp"
#include "channels/registry/channel_notices.hpp"
#include "channels/registry/channel_registry.hpp"
#include "channels/registry/channel_registry_reads.hpp"
#include "core/user_level.hpp"
#include "encoding/unicode_case.hpp"
#include "persistence/names/list_filters.hpp"
#include "persistence/names/login_names.hpp"
#include "protocol/frames/message_type.hpp"

namespace kestrum {
namespace {

// Carries out staff changes on live channels and prepares, but does not send, the frames that tell
// members about them. The setters for single fields share change_channel_field, which locks, looks
// up, changes and raises the revision. Operator edits work on a copy first, since a change to a
// locally defined channel may be returned without taking effect here. The notice builders go
// through read_channel and return batches. clear_or_drop_channel evicts sessions one at a time and
// can stop midway; its result carries the frames, the departed nicks and whether it stopped.
constexpr std::uint16_t kEvictedLeftType =
    protocol::wire(protocol::MessageType::ChannelMemberParted);
constexpr std::uint16_t kEvictedAckType = protocol::wire(protocol::MessageType::ChannelPart);

bool folded_list_holds(const std::vector<std::string>& list, const std::string& folded) {
  return std::any_of(list.begin(), list.end(), [&](const std::string& entry) {
    return encoding::unicode_lowercase(entry) == folded;
  });
}

// One edit of `list` for the targets; the per-target outcomes.
std::vector<OperatorEditOutcome> edit_operator_list(std::vector<std::string>& list,
                                                    std::span<const OperatorEditTarget> targets,
                                                    bool remove) {
  using Outcome = OperatorEditOutcome;
  // One outcome per target, in the same order. The list changes while the loop runs, so a later
  // target sees earlier ones: adding "Bob" and "bob" to an empty list gives Applied, then
  // AlreadyListed.
  std::vector<Outcome> outcomes;
  outcomes.reserve(targets.size());
  const bool two_byte = allow_two_byte_username();
  for (const OperatorEditTarget& target : targets) {
    if (!target.skip_name_check && !validate_user_name(target.name, two_byte)) {
      outcomes.push_back(Outcome::InvalidName);
      continue;
    }
    const std::string folded = encoding::unicode_lowercase(target.name);
    const bool listed = folded_list_holds(list, folded);
    if (!remove && listed) {
      outcomes.push_back(Outcome::AlreadyListed);
    } else if (remove && !listed) {
      outcomes.push_back(Outcome::NotListed);
    } else if (target.keep) {
      // Asked after the listed checks, so Unchangeable is given only where the edit would have had
      // an effect.
      outcomes.push_back(Outcome::Unchangeable);
    } else if (!remove) {
      list.push_back(target.name);
      outcomes.push_back(Outcome::Applied);
    } else {
      std::erase_if(list, [&](const std::string& entry) {
        return encoding::unicode_lowercase(entry) == folded;
      });
      outcomes.push_back(Outcome::Applied);
    }
  }
  return outcomes;
}

} // namespace

// Refusals of the whole request give a single outcome, whatever the number of targets; otherwise
// there is one per target. `changed` says that the list differs, not that the live channel was
// altered: that also needs `keep` or a channel that is not locally defined.
std::expected<OperatorListEdit, ChannelError>
ChannelRegistry::edit_operators(std::uint64_t actor_level, std::string_view channel,
                                std::span<const OperatorEditTarget> targets, bool remove,
                                bool keep) {
  OperatorListEdit edit;
  // No channel can bear a name that breaks the key rule: it is a channel not there.
  if (!is_keyable_name(channel)) {
    edit.outcomes = {OperatorEditOutcome::NoSuchChannel};
    return edit;
  }
  const std::string key = name_key(channel);
  std::lock_guard lock(mutex_);
  Channel* found = state_.find(key);
  if (found == nullptr) {
    edit.outcomes = {OperatorEditOutcome::NoSuchChannel};
    return edit;
  }
  edit.name = found->name;
  edit.registered = found->locally_defined;
  if (is_user_or_below(saturated_user_level(actor_level))) {
    edit.outcomes = {OperatorEditOutcome::PermissionDenied};
    edit.operators = found->operators;
    return edit;
  }
  // At a minimum level of moderator or above no single target is looked at. Adding leaves the list
  // as it is; removing empties it whole, so with three operators the edit returns an empty list
  // and `changed` is true, whoever was named.
  if (is_moderator_or_above(saturated_user_level(found->min_level))) {
    edit.outcomes = {OperatorEditOutcome::NotApplicable};
    if (!remove) {
      edit.operators = found->operators;
    } else if (!found->operators.empty()) {
      edit.changed = true;
      if (keep || !found->locally_defined) {
        found->operators.clear();
        ++state_.revision;
      }
    }
    return edit;
  }
  // Edited in the result, so the comparison below still has the old list. If no target took
  // effect, `changed` stays false and the revision does not move.
  edit.operators = found->operators;
  edit.outcomes = edit_operator_list(edit.operators, targets, remove);
  edit.changed = edit.operators != found->operators;
  if (edit.changed && (keep || !found->locally_defined)) {
    found->operators = edit.operators;
    ++state_.revision;
  }
  return edit;
}

namespace {

// Overwrites one field of a channel under the lock; the display name.
template <class Change>
std::expected<std::optional<std::string>, ChannelError>
change_channel_field(std::string_view channel, ChannelRegistryLock& mutex, ChannelRegistryState& state,
                     Change&& change) {
  // A name that cannot be a key is an error here, while a well-formed name without a channel gives
  // nullopt.
  if (!is_keyable_name(channel)) {
    return std::unexpected(ChannelError::InvalidChannel);
  }
  const std::string key = name_key(channel);
  std::lock_guard lock(mutex);
  Channel* found = state.find(key);
  if (found == nullptr) {
    return std::nullopt;
  }
  // Runs under the exclusive lock, so `change` must not call back into the registry. The revision
  // moves even when the new value equals the old one.
  change(*found);
  ++state.revision;
  return found->name;
}

} // namespace

std::expected<std::optional<std::string>, ChannelError>
ChannelRegistry::set_min_level(std::string_view channel, std::uint64_t level) {
  return change_channel_field(channel, mutex_, state_,
                              [level](Channel& found) { found.min_level = level; });
}

std::expected<std::optional<std::string>, ChannelError>
ChannelRegistry::set_member_limit(std::string_view channel, std::uint16_t limit) {
  // Nobody is put out: with 30 members and a new limit of 10, all 30 stay.
  return change_channel_field(channel, mutex_, state_,
                              [limit](Channel& found) { found.member_limit = limit; });
}

std::expected<std::optional<std::string>, ChannelError>
ChannelRegistry::replace_voices(std::string_view channel, std::vector<std::string> voices) {
  return change_channel_field(channel, mutex_, state_,
                              [&voices](Channel& found) { found.voices = std::move(voices); });
}

std::expected<std::optional<std::string>, ChannelError>
ChannelRegistry::replace_bans(std::string_view channel, std::vector<std::string> bans) {
  return change_channel_field(channel, mutex_, state_,
                              [&bans](Channel& found) { found.bans = std::move(bans); });
}

// The stored bans replace the live ones outright. A locally defined channel without an entry ends
// with no bans; other channels keep theirs. `bans` has to use the same key form as
// state_.channels.
void ChannelRegistry::apply_stored_bans(const ChannelBanMap& bans) {
  std::lock_guard lock(mutex_);
  for (auto& [key, channel] : state_.channels) {
    if (!channel.locally_defined) {
      continue;
    }
    const auto stored = bans.find(key);
    channel.bans = stored == bans.end() ? std::vector<std::string>{} : stored->second;
  }
  ++state_.revision;
}

std::expected<ChannelNotificationBatch, ChannelError>
ChannelRegistry::member_text_notices(std::string_view channel, std::string_view text,
                                     std::optional<std::string_view> text_below_moderator) const {
  return read_channel(
      channel, [&](const Channel* found) -> std::expected<ChannelNotificationBatch, ChannelError> {
        ChannelNotificationBatch batch;
        if (found == nullptr) {
          return batch;
        }
        for (const ChannelMember& member : found->members) {
          const bool below_moderator =
              text_below_moderator && is_user_or_below(saturated_user_level(member.level));
          auto frame = encode_server_channel_message(
              found->name, below_moderator ? *text_below_moderator : text, member.utf8,
              frame_limit_);
          // A member whose frame cannot be made is left out without an error; the others still get
          // theirs.
          if (!frame) {
            continue;
          }
          batch.notifications.push_back(ChannelNotification{
              {std::move(*frame)}, member.outbox, member.control, member.handle});
        }
        return batch;
      });
}

std::expected<ChannelNotificationBatch, ChannelError>
ChannelRegistry::voice_change_notices(std::string_view channel, std::string_view actor,
                                      std::string_view target, VoiceChange change) const {
  const bool leech = leech_identity();
  return read_channel(
      channel, [&](const Channel* found) -> std::expected<ChannelNotificationBatch, ChannelError> {
        ChannelNotificationBatch batch;
        if (found == nullptr) {
          return batch;
        }
        // Must stay in step with found->members, one entry for one session and none left out:
        // notice.member is an index into this list that is then used on found->members.
        std::vector<ChannelNoticeMember> listed;
        listed.reserve(found->members.size());
        for (const ChannelMember& member : found->members) {
          listed.push_back(ChannelNoticeMember{member.nick, member.level, member.utf8});
        }
        const std::string shown = found->shown_member_name(target, found->anonymous_label, leech);
        const ChannelNoticeContext context{*found, language_, frame_limit_};
        for (ChannelNoticeDelivery& notice :
             build_voice_change_notices(context, listed, change, actor, shown)) {
          const ChannelMember& member = found->members[notice.member];
          batch.notifications.push_back(ChannelNotification{
              {std::move(notice.frame)}, member.outbox, member.control, member.handle});
        }
        return batch;
      });
}

std::expected<std::optional<OperatorAccess>, ChannelError>
ChannelRegistry::operator_access(std::string_view channel, std::string_view nick,
                                 std::uint64_t level) const {
  const std::string folded = encoding::unicode_lowercase(nick);
  return read_channel(
      channel,
      [&](const Channel* found) -> std::expected<std::optional<OperatorAccess>, ChannelError> {
        if (found == nullptr) {
          return std::nullopt;
        }
        // Name, membership and rights come from one read_channel call, so they fit together. Only
        // a local session counts as membership; a user present through a linked server does not.
        return OperatorAccess{.name = found->name,
                              .locally_defined = found->locally_defined,
                              .is_member = found->find_member(folded).local,
                              .has_operator_rights = found->has_operator_rights(nick, level),
                              .moderated = (found->modes & ChannelModes::kModerated) != 0};
      });
}

// Keys without a locally defined channel are passed over, so the result can be shorter than the
// request. The id is kept for sorting after the unlock and then dropped.
std::vector<ChannelVoiceListCopy>
ChannelRegistry::registered_voice_lists(const std::set<std::string, std::less<>>& keys) const {
  std::vector<std::pair<std::uint64_t, ChannelVoiceListCopy>> picked;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [key, channel] : state_.channels) {
      if (channel.locally_defined && keys.contains(key)) {
        picked.emplace_back(channel.id, ChannelVoiceListCopy{channel.name, channel.voices});
      }
    }
  }
  std::ranges::stable_sort(picked, {}, &std::pair<std::uint64_t, ChannelVoiceListCopy>::first);
  std::vector<ChannelVoiceListCopy> lists;
  lists.reserve(picked.size());
  for (auto& entry : picked) {
    lists.push_back(std::move(entry.second));
  }
  return lists;
}

// Both modes evict local sessions and clear the linked members; `remove` also takes the channel
// itself away. If a frame cannot be encoded the work stops, and what was done until then stands:
// with five sessions and a failure at the third, two are out, three remain, and linked members and
// channel are left alone even with `remove`.
std::expected<ChannelEviction, ChannelError>
ChannelRegistry::clear_or_drop_channel(std::string_view channel, bool remove) {
  if (!is_keyable_name(channel)) {
    return std::unexpected(ChannelError::InvalidChannel);
  }
  const bool leech = leech_identity();
  const std::string key = name_key(channel);
  ChannelEviction eviction;
  std::vector<GuildMemberHandOver> hand_over;
  {
    std::lock_guard lock(mutex_);
    Channel* found = state_.find(key);
    if (found == nullptr) {
      return std::unexpected(ChannelError::InvalidChannel);
    }
    eviction.channel_name = found->name;
    // Copied first because the loop erases from found->members, which would upset a walk over that
    // list. The member is looked up afresh by handle on each round for the same reason.
    const std::vector<SessionHandle> handles = [&] {
      std::vector<SessionHandle> list;
      list.reserve(found->members.size());
      for (const ChannelMember& member : found->members) {
        list.push_back(member.handle);
      }
      return list;
    }();
    for (const SessionHandle& handle : handles) {
      const ChannelMember* member = found->member_by_handle(handle);
      if (member == nullptr) {
        continue;
      }
      // With two sessions under one nick, evicting the first sends only its own ack; the others
      // hear of the departure when the second goes.
      const bool stays = found->find_member(member->folded_nick, &handle).local;
      const MemberLine line{.shown_name = found->shown_name(*member, leech),
                            .shared_files = found->anonymous ? 0 : member->shared_files,
                            .cloaked = member->cloaked,
                            .link_type = member->link_type};
      auto ack =
          encode_channel_name_frame(kEvictedAckType, found->name, member->utf8, frame_limit_);
      if (!ack) {
        eviction.stopped = true;
        break;
      }
      // Collected apart and moved to the result only when all frames for this session are made, so
      // that a stop leaves no half-announced eviction.
      std::vector<ChannelNotification> notices;
      notices.push_back(
          ChannelNotification{{std::move(*ack)}, member->outbox, member->control, member->handle});
      if (!stays) {
        for (const ChannelMember& other : found->members) {
          if (other.handle == handle ||
              (member->cloaked && is_user_or_below(saturated_user_level(other.level)))) {
            continue;
          }
          auto frame =
              encode_member_line(kEvictedLeftType, found->name, line, other.utf8, frame_limit_);
          if (!frame) {
            eviction.stopped = true;
            break;
          }
          notices.push_back(
              ChannelNotification{{std::move(*frame)}, other.outbox, other.control, other.handle});
        }
        if (eviction.stopped) {
          break;
        }
        log_channel_event(found->name, line.shown_name, ChannelLogEvent::Left);
        eviction.departed_nicks.push_back(member->nick);
      }
      for (ChannelNotification& notice : notices) {
        eviction.notifications.notifications.push_back(std::move(notice));
      }
      // The last use of `member` is above; the erase leaves that pointer invalid.
      std::erase_if(found->members,
                    [&](const ChannelMember& entry) { return entry.handle == handle; });
      if (const auto entry = state_.session_channels.find(handle);
          entry != state_.session_channels.end()) {
        entry->second.erase(key);
      }
    }
    if (!eviction.stopped) {
      // Clears the key from sessions that had no member entry in the channel as well, so no
      // session refers to a channel that is dropped.
      for (auto& [session, keys] : state_.session_channels) {
        keys.erase(key);
      }
      for (const LinkedChannelMember& linked : found->linked_members) {
        found->forget_name_number(linked.nick);
      }
      found->linked_members.clear();
      if (remove) {
        // Only a dropped channel gives up its guild members; a cleared one keeps them. The name is
        // copied before the erase destroys the channel.
        for (const GuildChannelMember& guild_member : found->guild_members) {
          hand_over.push_back(
              GuildMemberHandOver{guild_member.nick, guild_member.peer, found->name});
        }
        state_.channels.erase(key);
      }
    }
    found = nullptr;
    ++state_.revision;
  }
  hand_over_guild_members(std::move(hand_over));
  return eviction;
}

// Gives 255 when the channel met the conditions and was settled, 0 in all other cases.
std::uint8_t ChannelRegistry::remove_channel_if_empty(std::string_view channel) {
  if (!is_keyable_name(channel)) {
    return 0;
  }
  const std::string key = name_key(channel);
  std::vector<GuildMemberHandOver> hand_over;
  {
    std::lock_guard lock(mutex_);
    const Channel* found = state_.find(key);
    // Guild members do not keep a channel: they are not asked about here, and hand_over is there
    // to collect them.
    if (found == nullptr || !found->members.empty() || !found->linked_members.empty() ||
        found->registered || found->locally_defined) {
      return 0;
    }
    settle_channel(state_, key, true, hand_over);
    ++state_.revision;
  }
  hand_over_guild_members(std::move(hand_over));
  return 255;
}

} // namespace kestrum
