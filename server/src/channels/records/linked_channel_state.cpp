/*
 * Shapes a link's user records and reported memberships for the channel registry. The list builder
 * first folds the memberships into one key list per lower-cased nick, then walks the users in nick
 * order and gives each the matching list. The user records drive the result, so a membership whose
 * nick has no record is left out.
 */
#include "channels/records/linked_channel_state.hpp"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "core/user_level.hpp"
#include "encoding/unicode_case.hpp"
#include "persistence/names/list_filters.hpp"

namespace kestrum {

LinkedMembershipNotice linked_membership_notice_of(const NetworkUserView& user, std::string nick,
                                                   std::string channel, bool joining) {
  return LinkedMembershipNotice{
      .nick = std::move(nick),
      .shared_files = user.shared_files,
      .link_type = user.link_speed,
      .level = user_level_number(user.level),
      .cloaked = user.cloaked,
      .channel = std::move(channel),
      .joining = joining,
  };
}

std::expected<std::vector<LinkedUserChannels>, ChannelError>
build_linked_user_channels(std::span<const NetworkUserView> link_users,
                           std::span<const LinkedChannelMembership> memberships) {
  std::unordered_map<std::string, std::vector<std::string>> channels_by_nick;
  for (const LinkedChannelMembership& membership : memberships) {
    // Repeated nicks share one list: "Bob" in #A and then "bob" in #a and #b give #a, #b.
    std::vector<std::string>& keys = channels_by_nick[encoding::unicode_lowercase(membership.nick)];
    for (const std::string& channel : membership.channels) {
      if (!is_keyable_name(channel)) {
        // One bad name refuses the whole result, even when its nick matches no user.
        return std::unexpected(ChannelError::Encoding);
      }
      std::string key = name_key(channel);
      if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
        keys.push_back(std::move(key));
      }
    }
  }
  std::vector<const NetworkUserView*> sorted;
  sorted.reserve(link_users.size());
  for (const NetworkUserView& user : link_users) {
    sorted.push_back(&user);
  }
  // Stable, so records with the same nick keep the order they were given in.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const NetworkUserView* left, const NetworkUserView* right) {
                     return left->name < right->name;
                   });
  std::vector<LinkedUserChannels> result;
  result.reserve(sorted.size());
  for (const NetworkUserView* user : sorted) {
    LinkedUserChannels entry{.nick = user->name,
                             .link_id = user->link_id,
                             .terminal = user->link_slot,
                             .channels = {}};
    if (const auto found = channels_by_nick.find(encoding::unicode_lowercase(user->name));
        found != channels_by_nick.end()) {
      // Copied rather than moved, because users whose nicks differ only in case each need the
      // list.
      entry.channels = found->second;
    }
    result.push_back(std::move(entry));
  }
  return result;
}

} // namespace kestrum
