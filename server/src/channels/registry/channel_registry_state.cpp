#include "channels/registry/channel_registry_state.hpp"

#include <iterator>
#include <utility>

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
  const bool removed = may_remove && channel.members.empty() && channel.linked_members.empty() &&
                       !channel.registered;
  if (removed || channel.is_private || channel.anonymous) {
    hand_over.reserve(hand_over.size() + channel.guild_members.size());
    for (GuildChannelMember& member : channel.guild_members) {
      hand_over.push_back(
          GuildMemberHandOver{std::move(member.nick), std::move(member.peer), channel.name});
    }
    channel.guild_members.clear();
  }
  if (removed) {
    state.channels.erase(found);
  }
}

} // namespace kestrum
