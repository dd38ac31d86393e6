#pragma once

// The values the registered channel store (registered_channel_store.hpp) answers: the
// registered channels at one revision, and the stored bans. Plain values, copied freely.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "channels/records/channel_definition.hpp"

namespace kestrum {

// The most registered channels.
inline constexpr std::size_t kMaxRegisteredChannels = 1023;

// The registered channels in display order, with the revision they were read at.
struct RegisteredChannelSnapshot {
  std::vector<ChannelDefinition> definitions;
  std::uint64_t revision = 0;
  // Clear when the definitions were left out because the stored revision was not newer
  // than the one the registry had installed: such a set is never installed, so a live
  // change the store has not caught up with yet (a topic changed live first, stored
  // after) survives the joins in between.
  bool complete = true;

  friend bool operator==(const RegisteredChannelSnapshot&,
                         const RegisteredChannelSnapshot&) = default;
};

// The stored bans: channel key -> ban texts in list order.
using ChannelBanMap = std::map<std::string, std::vector<std::string>, std::less<>>;

} // namespace kestrum
