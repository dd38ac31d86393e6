#include "links/sync/link_sync_filters.hpp"

#include <algorithm>
#include <limits>

#include "core/user_level.hpp"

namespace kestrum {

namespace {

bool checked_add(std::uint64_t& total, std::uint64_t count) {
  if (total > std::numeric_limits<std::uint64_t>::max() - count) {
    return false;
  }
  total += count;
  return true;
}

} // namespace

void remove_known_members(std::vector<ChannelMemberPair>& pairs, const std::set<std::string>& known) {
  std::erase_if(pairs, [&](const ChannelMemberPair& pair) {
    return known.contains(encoding::unicode_lowercase(pair.nick));
  });
}

std::set<std::string> lowered_online_names(std::span<const LifecycleSnapshot> online) {
  return lowered_name_set(online);
}

std::set<AccountRef> registered_online_ids(std::span<const LifecycleSnapshot> online) {
  std::set<AccountRef> ids;
  for (const LifecycleSnapshot& entry : online) {
    if (entry.account) {
      ids.insert(*entry.account);
    }
  }
  return ids;
}

bool channel_snapshot_fits(std::span<const ChannelSyncEntry> channels,
                           const std::map<std::string, std::uint64_t, std::less<>>& levels) {
  std::uint64_t operators = 0;
  std::uint64_t voices = 0;
  for (const ChannelSyncEntry& channel : channels) {
    if (!is_link_name(channel.name)) {
      return false;
    }
    std::uint64_t channel_operators = 0;
    std::uint64_t channel_voices = 0;
    for (const std::string& member : channel.members) {
      const auto level = levels.find(encoding::unicode_lowercase(member));
      if (level == levels.end() || is_moderator_or_above(saturated_user_level(level->second))) {
        continue;
      }
      const auto listed = [&](const std::vector<std::string>& names) {
        return std::ranges::any_of(names, [&](const std::string& name) { return nicks_equal(name, member); });
      };
      channel_operators += listed(channel.operators) ? 1 : 0;
      channel_voices += listed(channel.voices) ? 1 : 0;
    }
    if (!checked_add(operators, channel_operators) || !checked_add(voices, channel_voices)) {
      return false;
    }
  }
  return true;
}

} // namespace kestrum
