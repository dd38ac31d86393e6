/*
 * Resolves a nick to a user, asking the local sessions before the directory of linked users, and
 * tells whether a linked user is in a given channel.
 */
#include "channels/channel_target_user.hpp"

#include <algorithm>
#include <utility>

#include "channels/registry/channel_registry.hpp"
#include "core/user_level.hpp"
#include "delivery/directory/user_directory.hpp"
#include "encoding/ascii_case.hpp"
#include "encoding/unicode_case.hpp"
#include "registry/session_registry.hpp"
#include "runtime/session_runtime.hpp"

namespace kestrum {

std::optional<ChannelTargetUser> find_channel_target_user(const SessionRuntime& runtime,
                                                          std::string_view nick) {
  if (runtime.registry) {
    if (auto local = runtime.registry->snapshot_by_username(encoding::unicode_lowercase(nick))) {
      // Braced initialisers run in order: the name and level are read before the move.
      return ChannelTargetUser{local->identity.name, user_level_number(local->identity.level),
                               std::move(local)};
    }
  }
  // Reached only when no local session matched, so a local user hides a linked one of the same
  // name. The result then carries no session snapshot, which is how callers can tell the two
  // apart.
  if (runtime.user_directory) {
    if (auto remote = runtime.user_directory->lookup_network_user(nick);
        remote && !remote->suppressed) {
      return ChannelTargetUser{remote->name, user_level_number(remote->level), std::nullopt};
    }
  }
  return std::nullopt;
}

bool linked_member_of(const ChannelRegistry& channels, std::string_view nick,
                      std::string_view channel) {
  // Searches the channels held for the user, not the members of the channel; a nick without
  // channels gives false.
  return std::ranges::any_of(
      channels.channels_of_linked_user(nick, std::nullopt),
      [&](const std::string& name) { return encoding::ascii_iequals(name, channel); });
}

} // namespace kestrum
