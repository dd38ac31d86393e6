#pragma once

// Small builders of live channel records for the channel tests.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "channels/records/channel.hpp"

namespace kestrum::testing {

// A channel of `name` with the given operator list and minimum level, everything else as
// a new channel has it.
inline Channel channel_with_operators(std::string name, std::vector<std::string> operators,
                                      std::uint64_t min_level = 1) {
  Channel channel = Channel::new_bare(std::move(name), 0);
  channel.operators = std::move(operators);
  channel.min_level = min_level;
  return channel;
}

} // namespace kestrum::testing
