/*
 * Looks up channels in the registry's table, hands off guild members and removes channels that are
 * no longer in use, and merges a linked server's definition into an existing channel. Lookups
 * compare the key as given, so callers pass the finished key, not a display name. The merge edits
 * one channel and leaves the table alone, while settling may erase the entry and so end every
 * pointer to it.
 */
#include "channels/registry/channel_registry_state.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include "encoding/unicode_case.hpp"

namespace kestrum {

Channel* ChannelRegistryState::find(std::string_view key) {
  const auto found = channels.find(key);
  return found == channels.end() ? nullptr : &found->second;
}

const Channel* ChannelRegistryState::find(std::string_view key) const {
  const auto found = channels.find(key);
  return found == channels.end() ? nullptr : &found->second;
}

void settle_channel(ChannelRegistryState& state, std::string_view key, bool may_remove,
                    std::vector<GuildMemberHandOver>& hand_over) {
  const auto found = state.channels.find(key);
  if (found == state.channels.end()) {
    return;
  }
  Channel& channel = found->second;
  // Without may_remove even an empty, unregistered channel stays. Guild members alone do not keep
  // a channel: they are handed over below.
  const bool removed = may_remove && channel.members.empty() && channel.linked_members.empty() &&
                       !channel.registered;
  if (removed || channel.is_private || channel.anonymous) {
    hand_over.reserve(hand_over.size() + channel.guild_members.size());
    for (GuildChannelMember& member : channel.guild_members) {
      // Nick and peer are moved out, so the list must be cleared afterwards; the channel's name is
      // copied, since every entry needs it.
      hand_over.push_back(
          GuildMemberHandOver{std::move(member.nick), std::move(member.peer), channel.name});
    }
    channel.guild_members.clear();
  }
  // Erased last, because `channel` refers into this entry.
  if (removed) {
    state.channels.erase(found);
  }
}

namespace {

// Appends to `names` each of `added` it does not hold (Unicode case ignored); true when
// one was appended.
bool join_names(std::vector<std::string>& names, const std::vector<std::string>& added) {
  bool grown = false;
  // `names` grows as the loop runs, so repeats within `added` are caught too: {"Ann"} joined with
  // {"ANN", "Bob", "bob"} gives {"Ann", "Bob"}.
  for (const std::string& name : added) {
    const std::string folded = encoding::unicode_lowercase(name);
    const bool held = std::ranges::any_of(names, [&](const std::string& present) {
      return encoding::unicode_lowercase(present) == folded;
    });
    if (!held) {
      names.push_back(name);
      grown = true;
    }
  }
  return grown;
}

} // namespace

bool apply_linked_definition(Channel& channel, const LinkedChannelDefinition& definition,
                             const AnonymousNumberDraw& draw) {
  // A link never unregisters a channel, and registers here one registered there.
  const std::uint64_t kept = channel.registered || channel.locally_defined ? ChannelModes::kRegistered : 0;
  // If the sender wins with only kPrivate set, a channel registered here ends with kPrivate and
  // kRegistered; if it loses, only its kRegistered bit can be added.
  const std::uint64_t modes = definition.apply_settings
                                  ? (definition.modes & ChannelModes::kAll) | kept
                                  : channel.modes | (definition.modes & ChannelModes::kRegistered);
  bool changed = channel.modes != modes;
  channel.modes = modes;
  channel.registered = (modes & ChannelModes::kRegistered) != 0;
  channel.is_private = (modes & ChannelModes::kPrivate) != 0;
  const std::optional<LinkedChannelLists>& lists = definition.lists;
  if (lists && definition.merge_lists) {
    // The join stands before `||` so that it runs even when `changed` is already true.
    changed = join_names(channel.operators, lists->operators) || changed;
    changed = join_names(channel.voices, lists->voices) || changed;
  }
  if (!definition.apply_settings) {
    return changed;
  }
  changed = changed || channel.min_level != definition.min_level ||
            (definition.member_limit && *definition.member_limit != channel.member_limit);
  channel.min_level = definition.min_level;
  if (definition.member_limit) {
    channel.member_limit = *definition.member_limit;
  }
  if (definition.anonymous != LinkedChannelDefinition::Anonymity::Keep) {
    const bool on = definition.anonymous == LinkedChannelDefinition::Anonymity::On;
    changed = channel.set_anonymity(on, on ? definition.anonymous_label : std::string{}, draw) ||
              changed;
  }
  // Bans are replaced even with merge_lists, which spares only operators and voices.
  if (lists) {
    changed = changed || channel.bans != lists->bans;
    channel.bans = lists->bans;
  }
  if (lists && !definition.merge_lists) {
    // Compared exactly, so a different order or letter case counts as a change.
    changed = changed || channel.operators != lists->operators || channel.voices != lists->voices;
    channel.operators = lists->operators;
    channel.voices = lists->voices;
  }
  return changed;
}

} // namespace kestrum
