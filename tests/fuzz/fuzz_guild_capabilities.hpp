#pragma once

// The capabilities the guild targets give a peer: bits 0 to 4 of an input byte, one a
// capability code.

#include <cstdint>
#include <vector>

#include "guild/guild_peer_checks.hpp"

namespace kestrum::fuzz {

inline std::vector<protocol::CapabilityCode> capabilities_of(std::uint8_t bits) {
  std::vector<protocol::CapabilityCode> capabilities;
  for (std::uint8_t code = 0; code < 5; ++code) {
    if ((bits >> code) & 1U) {
      capabilities.push_back(static_cast<protocol::CapabilityCode>(code));
    }
  }
  return capabilities;
}

} // namespace kestrum::fuzz
