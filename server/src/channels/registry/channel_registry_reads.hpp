#pragma once

// ChannelRegistry::read_channel and list_channel, for the files of the registry's reads of one
// channel.

#include <mutex>
#include <string>

#include "channels/registry/channel_registry.hpp"
#include "persistence/names/list_filters.hpp"

namespace kestrum {

template <class Read>
std::invoke_result_t<Read&, const Channel*> ChannelRegistry::read_channel(std::string_view channel,
                                                                          Read&& read) const {
  // No channel can bear a name that breaks the key rule: a read by one sees no channel.
  if (!is_keyable_name(channel)) {
    return read(nullptr);
  }
  const std::string key = name_key(channel);
  std::lock_guard lock(mutex_);
  return read(state_.find(key));
}

template <class Read>
std::invoke_result_t<Read&, Channel*> ChannelRegistry::list_channel(std::string_view channel,
                                                                    Read&& read) {
  // The channels are the registry's own, never const: this call may change them.
  return read_channel(channel,
                      [&](const Channel* found) { return read(const_cast<Channel*>(found)); });
}

} // namespace kestrum
