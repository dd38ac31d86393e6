#pragma once

// The codes of the failure reports (9031, 9081) a guild peer gets for a relayed private
// or client message. Wire values: a number never changes.

#include <cstdint>

namespace kestrum::guild_relay_codes {

enum : std::uint8_t {
  kUnreachable = 1,     // the recipient is nowhere, or cannot be reached
  kIgnored = 2,         // the recipient ignores the sender
  kNoRelay = 3,         // a link that cannot carry the message
  kUnwritableName = 7,  // no terminal could be written the sender's name
  kNotRelayable = 8,    // a type or body this server does not relay
  kNoVisibleName = 11,  // a local recipient, a sender without a visible name
  kBothFirewalled = 16, // both ends of a transfer are firewalled
};

} // namespace kestrum::guild_relay_codes
