// Members on linked servers and guild peers, one user at a time: their joins and parts,
// the notices local members get for them, their departure when the user directory drops
// them, a linked server's single channel definition, and a user that moved to another
// link or terminal.

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <utility>

#include "channels/registry/channel_join_fanout.hpp"
#include "channels/registry/channel_registry.hpp"
#include "core/diagnostic_line.hpp"
#include "core/user_level.hpp"
#include "encoding/unicode_case.hpp"
#include "persistence/names/list_filters.hpp"

namespace kestrum {
namespace {

// Keeps the entries for users on other servers in step with what is reported about them, and turns
// changes into notices for local members. An entry belongs to a user only when link id, terminal
// and folded nick all agree. Methods that change channels do so under mutex_, raise
// state_.revision only when something changed, and pass guild members on after the lock is
// released. A departure takes two steps: linked_departure_notices removes the entries under one
// lock, then calls linked_membership_notices, which locks again by itself; depart_linked_users
// delivers what comes back.
bool is_entry_of(const LinkedChannelMember& entry, std::int64_t link_id, std::int32_t terminal,
                 std::string_view folded_nick) {
  // The numbers first: folding the nick is the expensive part.
  return entry.link_id == link_id && entry.terminal == terminal &&
         encoding::unicode_lowercase(entry.nick) == folded_nick;
}

void report_degraded(std::string_view event, ChannelError error) {
  DiagnosticLine("KESTRUM_CHANNEL_MEMBERSHIP_DEGRADED " + std::string(event))
      .field("error", error_text(error))
      .emit();
}

} // namespace

// Returns Changed when the nick came to or left the channel as a whole, StillPresent when it is
// also there in another way, and Unchanged when the report told nothing new.
std::expected<LinkedPresenceOutcome, ChannelError>
ChannelRegistry::set_linked_presence(std::string_view channel, std::string_view nick,
                                     std::int64_t link_id, std::int32_t terminal, bool joining) {
  if (!is_keyable_name(channel)) {
    return std::unexpected(ChannelError::Encoding);
  }
  const std::string key = name_key(channel);
  const std::string folded = encoding::unicode_lowercase(nick);
  std::vector<GuildMemberHandOver> hand_over;
  LinkedPresenceOutcome outcome = LinkedPresenceOutcome::Unchanged;
  {
    std::lock_guard lock(mutex_);
    Channel* found = state_.find(key);
    if (found == nullptr) {
      if (!joining) {
        return LinkedPresenceOutcome::Unchanged;
      }
      // The last value is never handed out: the increment below would wrap the counter to 0 and
      // later channels would repeat old ids.
      if (state_.next_channel_id == std::numeric_limits<std::uint64_t>::max()) {
        return std::unexpected(ChannelError::Storage);
      }
      // A linked server's member creates the channel whatever this server's policy says:
      // the channel exists on the network already.
      const std::uint64_t id = state_.next_channel_id++;
      found = &state_.channels.emplace(key, Channel::new_dynamic(language_, std::string(channel), id))
                   .first->second;
    }
    auto& entries = found->linked_members;
    const auto match = std::find_if(entries.begin(), entries.end(), [&](const LinkedChannelMember& entry) {
      return is_entry_of(entry, link_id, terminal, folded);
    });
    if (joining) {
      if (match != entries.end()) {
        return LinkedPresenceOutcome::Unchanged;
      }
      // Asked before the entry is added; afterwards the new entry itself could count as presence,
      // and a first join would look like StillPresent.
      const bool present = found->find_member(folded).any;
      entries.push_back(LinkedChannelMember{std::string(nick), link_id, terminal});
      outcome = present ? LinkedPresenceOutcome::StillPresent : LinkedPresenceOutcome::Changed;
    } else {
      if (match == entries.end()) {
        return LinkedPresenceOutcome::Unchanged;
      }
      entries.erase(match);
      // The entry goes first, then its identity, and only then is the nick looked up again. A nick
      // on link 2 at terminals 5 and 9 that parts from 5 is still found by its entry for 9, and
      // the outcome is StillPresent.
      found->forget_linked_identity(folded);
      outcome = found->find_member(folded).any ? LinkedPresenceOutcome::StillPresent
                                               : LinkedPresenceOutcome::Changed;
    }
    settle_channel(state_, key, true, hand_over);
    ++state_.revision;
  }
  hand_over_guild_members(std::move(hand_over));
  return outcome;
}

// Builds the notices without sending them, and leaves the member entries alone. A channel that is
// not there gives an empty list, not an error, since it may have gone between the change and this
// call.
std::expected<std::vector<ChannelNotification>, ChannelError>
ChannelRegistry::linked_membership_notices(const LinkedMembershipNotice& notice) {
  if (!is_keyable_name(notice.channel)) {
    return std::unexpected(ChannelError::Encoding);
  }
  const std::string key = name_key(notice.channel);
  const bool leech = leech_identity();
  std::vector<ChannelNotification> notifications;
  std::uint64_t skipped = 0;
  {
    std::lock_guard lock(mutex_);
    Channel* found = state_.find(key);
    if (found == nullptr) {
      return notifications;
    }
    Channel& channel = *found;
    std::string shown;
    const bool numbered = channel.anonymous_number_by_name.contains(
        encoding::unicode_lowercase(notice.nick));
    // A departing user keeps the number it was shown by, but is never given a new one.
    if (notice.joining || !channel.anonymous || numbered) {
      shown = channel.shown_remote_name(notice.nick, notice.level, leech, draw_);
    } else {
      shown = notice.nick;
    }
    // Only after `shown` is made: the parting notice still needs the number that is dropped here.
    if (!notice.joining) {
      channel.forget_name_number(notice.nick);
    }
    // An operator announcement needs a join and operator rights, and for someone above user level
    // also the operator_notice flag; a plain user with operator rights is announced without it. In
    // an anonymous channel the share count goes out as 0, as it could give the user away.
    const MembershipNotice membership{
        .channel_name = channel.name,
        .newcomer = ChannelNewcomer{.shown_name = shown,
                                    .shared_files = channel.anonymous ? 0 : notice.shared_files,
                                    .cloaked = notice.cloaked,
                                    .link_speed = notice.link_type},
        .announce_operator =
            notice.joining && channel.has_operator_rights(notice.nick, notice.level) &&
            (is_user_or_below(saturated_user_level(notice.level)) || notice.operator_notice),
        .server_alias = notice.server_alias,
        .notice_language = language_,
        .max_payload = frame_limit_,
    };
    notifications.reserve(channel.members.size());
    for (const ChannelMember& member : channel.members) {
      auto frames = notify_linked_membership_member(
          channel, membership, notice.joining,
          ChannelNoticeMember{.nick = member.nick, .level = member.level, .utf8 = member.utf8});
      if (!frames) {
        // One member that cannot read the remote name must not keep the others from
        // learning of the join or part.
        ++skipped;
        continue;
      }
      if (*frames) {
        notifications.push_back(
            ChannelNotification{std::move(**frames), member.outbox, member.control, member.handle});
      }
    }
  }
  // Reported once, after the lock is released: if 3 of 50 members fail, one line says 3 recipients
  // and the other 47 are unaffected.
  if (skipped > 0) {
    DiagnosticLine("KESTRUM_CHANNEL_MEMBERSHIP_DEGRADED linked-notice")
        .field("error", error_text(ChannelError::Encoding))
        .field("recipients", skipped)
        .emit();
  }
  return notifications;
}

std::vector<ChannelNotification>
ChannelRegistry::linked_departure_notices(std::span<const NetworkUserView> users) {
  std::vector<ChannelNotification> notifications;
  if (users.empty()) {
    return notifications;
  }
  // Departing users by folded nick, so that one walk over the table takes them all out
  // (a lost link departs thousands at once).
  std::vector<std::string> folded_nicks;
  // by_nick holds views into these strings, so the vector must be complete before the first key is
  // made: a later reallocation would move short strings and leave the keys dangling. That is why
  // the nicks and the index are filled in two loops.
  folded_nicks.reserve(users.size());
  std::unordered_map<std::string_view, std::vector<std::size_t>> by_nick;
  for (const NetworkUserView& user : users) {
    folded_nicks.push_back(encoding::unicode_lowercase(user.name));
  }
  for (std::size_t index = 0; index < users.size(); ++index) {
    by_nick[folded_nicks[index]].push_back(index);
  }
  // Per user: (channel id, display name) of the channels it is gone from.
  std::vector<std::vector<std::pair<std::uint64_t, std::string>>> gone_from(users.size());
  std::vector<GuildMemberHandOver> hand_over;
  {
    std::lock_guard lock(mutex_);
    std::vector<std::string> touched;
    for (auto& [key, channel] : state_.channels) {
      std::vector<std::size_t> removed;
      std::erase_if(channel.linked_members, [&](const LinkedChannelMember& entry) {
        const auto named = by_nick.find(encoding::unicode_lowercase(entry.nick));
        if (named == by_nick.end()) {
          return false;
        }
        for (const std::size_t index : named->second) {
          if (users[index].link_id == entry.link_id && users[index].link_slot == entry.terminal) {
            removed.push_back(index);
            return true;
          }
        }
        return false;
      });
      if (removed.empty()) {
        continue;
      }
      touched.push_back(key);
      // Two entries of one user in a channel push its index twice; {4, 1, 4} becomes {1, 4}, so
      // gone_from gets the channel once.
      std::sort(removed.begin(), removed.end());
      removed.erase(std::unique(removed.begin(), removed.end()), removed.end());
      for (const std::size_t index : removed) {
        channel.forget_linked_identity(folded_nicks[index]);
        if (!channel.find_member(folded_nicks[index]).any) {
          gone_from[index].emplace_back(channel.id, channel.name);
        }
      }
    }
    // Settled after the walk: settle_channel gets the whole state_, and a channel erased from the
    // table during the walk would invalidate the loop's iterator.
    for (const std::string& key : touched) {
      settle_channel(state_, key, true, hand_over);
    }
    if (!touched.empty()) {
      ++state_.revision;
    }
  }
  hand_over_guild_members(std::move(hand_over));

  for (std::size_t index = 0; index < users.size(); ++index) {
    auto& channels = gone_from[index];
    std::sort(channels.begin(), channels.end());
    const NetworkUserView& user = users[index];
    for (auto& [id, name] : channels) {
      // Takes mutex_ itself, so it must run outside the block above: the lock is not recursive.
      auto notices = linked_membership_notices(
          linked_membership_notice_of(user, user.name, std::move(name), false));
      if (!notices) {
        report_degraded("linked-departure-notice", notices.error());
        continue;
      }
      std::move(notices->begin(), notices->end(), std::back_inserter(notifications));
    }
  }
  return notifications;
}

void ChannelRegistry::depart_linked_users(std::span<const NetworkUserView> users) {
  std::vector<ChannelNotification> notifications = linked_departure_notices(users);
  if (!notifications.empty()) {
    report_notification_drops(kestrum::deliver_channel_notification_batch(std::move(notifications)),
                              "channel-membership");
  }
}

// True when the channel was created or altered, false when the definition brought nothing new.
std::expected<bool, ChannelError>
ChannelRegistry::apply_linked_channel_definition(std::int64_t link_id,
                                                 const LinkedChannelDefinition& definition) {
  std::vector<GuildMemberHandOver> hand_over;
  {
    std::lock_guard lock(mutex_);
    if (!is_keyable_name(definition.name)) {
      return std::unexpected(ChannelError::Encoding);
    }
    const std::string key = name_key(definition.name);
    Channel* found = state_.find(key);
    if (found == nullptr) {
      if (state_.next_channel_id == std::numeric_limits<std::uint64_t>::max()) {
        return std::unexpected(ChannelError::Storage);
      }
      const std::uint64_t id = state_.next_channel_id++;
      state_.channels.emplace(key, Channel::from_linked_definition(language_, link_id, definition, id));
      ++state_.revision;
      return true;
    }
    if (!apply_linked_definition(*found, definition, draw_)) {
      return false;
    }
    settle_channel(state_, key, false, hand_over);
    ++state_.revision;
  }
  hand_over_guild_members(std::move(hand_over));
  return true;
}

// The name comes back only when the list changed; nullopt covers an unknown channel, a repeated
// join, a refused join and a part without an entry. Unlike set_linked_presence, it never creates a
// channel.
std::expected<std::optional<std::string>, ChannelError>
ChannelRegistry::set_guild_member(std::string_view nick, std::string_view peer,
                                  std::string_view channel, bool joining) {
  if (!is_keyable_name(channel)) {
    return std::unexpected(ChannelError::Encoding);
  }
  const std::string key = name_key(channel);
  const std::string folded = encoding::unicode_lowercase(nick);
  std::lock_guard lock(mutex_);
  Channel* found = state_.find(key);
  if (found == nullptr) {
    return std::nullopt;
  }
  auto& entries = found->guild_members;
  const auto match = std::find_if(entries.begin(), entries.end(), [&](const GuildChannelMember& entry) {
    return entry.peer == peer && encoding::unicode_lowercase(entry.nick) == folded;
  });
  if (joining) {
    // Private and anonymous channels refuse joins only. A part is still taken, so a guild member
    // who joined before the channel became private can leave.
    if (match != entries.end() || found->is_private || found->anonymous) {
      return std::nullopt;
    }
    entries.push_back(GuildChannelMember{std::string(nick), std::string(peer)});
  } else {
    if (match == entries.end()) {
      return std::nullopt;
    }
    entries.erase(match);
  }
  ++state_.revision;
  return found->name;
}

void ChannelRegistry::relocate_linked_user(std::string_view nick, const LinkedUserLocation& from,
                                           const LinkedUserLocation& to) {
  // Needed, not just quicker: with equal places the user would count as known at the new place in
  // the loop below, and the erase would then remove its only entry.
  if (from.link_id == to.link_id && from.terminal == to.terminal) {
    return;
  }
  const std::string folded = encoding::unicode_lowercase(nick);
  std::lock_guard lock(mutex_);
  bool changed = false;
  for (auto& [key, channel] : state_.channels) {
    auto& entries = channel.linked_members;
    const bool known_at_new = std::any_of(entries.begin(), entries.end(), [&](const LinkedChannelMember& entry) {
      return is_entry_of(entry, to.link_id, to.terminal, folded);
    });
    if (known_at_new) {
      // The old entry goes instead of being rewritten, which would list the user twice at the new
      // place. The erase stands left of `|| changed` because the reverse order would skip it once
      // an earlier channel had set the flag.
      changed = std::erase_if(entries, [&](const LinkedChannelMember& entry) {
                  return is_entry_of(entry, from.link_id, from.terminal, folded);
                }) > 0 || changed;
      continue;
    }
    for (LinkedChannelMember& entry : entries) {
      if (is_entry_of(entry, from.link_id, from.terminal, folded)) {
        entry.link_id = to.link_id;
        entry.terminal = to.terminal;
        changed = true;
      }
    }
  }
  if (changed) {
    ++state_.revision;
  }
}

} // namespace kestrum
