#include "links/sync/link_sync_filters.hpp"

#include <algorithm>
#include <limits>

namespace kestrum {

namespace {

bool names_server(const LinkServerEntry& entry, std::string_view name) {
  return link_names_equal(entry.name, name);
}

bool checked_add(std::uint64_t& total, std::uint64_t count) {
  if (total > std::numeric_limits<std::uint64_t>::max() - count) {
    return false;
  }
  total += count;
  return true;
}

} // namespace

bool has_flagged_server_named(std::span<const LinkServerEntry> servers, std::string_view name) {
  return std::ranges::any_of(servers, [&](const LinkServerEntry& entry) {
    return names_server(entry, name) && (entry.flags & 0x04) != 0;
  });
}

const LinkServerEntry* find_server_named(std::span<const LinkServerEntry> servers,
                                         std::string_view name) {
  const auto found = std::ranges::find_if(
      servers, [&](const LinkServerEntry& entry) { return names_server(entry, name); });
  return found == servers.end() ? nullptr : &*found;
}

bool has_remote_user_on_server(std::span<const NetworkUserView> users, std::string_view nick,
                               std::int32_t handle) {
  return std::ranges::any_of(users, [&](const NetworkUserView& user) {
    return user.link_slot == handle && nicks_equal(user.name, nick);
  });
}

bool has_low_level_user_named(std::span<const NetworkUserView> users, std::string_view lowered_nick) {
  return std::ranges::any_of(users, [&](const NetworkUserView& user) {
    return (user.level == UserLevel::Leech || user.level == UserLevel::User) &&
           encoding::unicode_lowercase(user.name) == lowered_nick;
  });
}

bool any_server_missing(std::span<const LinkServerEntry> routes,
                        std::span<const LinkServerEntry> servers) {
  return std::ranges::any_of(routes, [&](const LinkServerEntry& route) {
    return std::ranges::none_of(servers, [&](const LinkServerEntry& server) {
      return server.handle == route.handle && server.port == route.port && server.name == route.name;
    });
  });
}

void remove_known_members(std::vector<ChannelMemberPair>& pairs, const std::set<std::string>& known) {
  std::erase_if(pairs, [&](const ChannelMemberPair& pair) {
    return known.contains(encoding::unicode_lowercase(pair.nick));
  });
}

std::set<std::string> sorted_name_set(std::span<const std::string> names) {
  return std::set<std::string>(names.begin(), names.end());
}

void extend_name_set(std::set<std::string>& names, const std::optional<std::string>& first,
                     std::span<const std::string> listed, const std::optional<std::string>& last) {
  if (first) {
    names.insert(*first);
  }
  names.insert(listed.begin(), listed.end());
  if (last) {
    names.insert(*last);
  }
}

std::set<std::string> pair_set(std::string_view first, std::string_view second) {
  return {std::string(first), std::string(second)};
}

std::map<std::string, const RegisteredAccountRow*>
registered_rows_by_name(std::span<const RegisteredAccountRow> rows) {
  std::map<std::string, const RegisteredAccountRow*> by_name;
  for (const RegisteredAccountRow& row : rows) {
    by_name.try_emplace(encoding::unicode_lowercase(row.name), &row);
  }
  return by_name;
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
  constexpr std::uint64_t kModeratorLevel = 2;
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
      if (level == levels.end() || level->second >= kModeratorLevel) {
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
