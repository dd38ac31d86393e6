#pragma once

// JoinOrigin: why the server joins a user to a channel, as the join handling reports it
// in its log lines ("KESTRUM_FORCE_ENTER_SKIPPED ... join-refused origin=<name> ...").

#include <cstdint>
#include <string_view>

namespace kestrum {

enum class JoinOrigin : std::uint8_t {
  Client = 0,      // the user's own request (also keyword auto-join)
  ForceEnter = 1,  // a force-enter rule
  Confinement = 2, // the confinement channel
};

// "Client", "ForceEnter", "Confinement".
[[nodiscard]] std::string_view join_origin_name(JoinOrigin origin) noexcept;

} // namespace kestrum
