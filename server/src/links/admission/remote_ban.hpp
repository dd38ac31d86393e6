#pragma once

// The announcement of a ban found here for a user that arrived from a link: the user's
// removal (8014) and the ban line (8021), each in an 8003 from the message's origin, to
// every live link. Only users of level Leech or User are looked up in the local bans;
// the lookup itself is the inbound sink's.

#include <cstdint>
#include <string_view>

#include "core/user_level.hpp"
#include "links/runtime/server_link_runtime.hpp"
#include "persistence/access/ban_rows.hpp"

namespace kestrum {

// Whether a remote user of `level` is checked against the local bans.
[[nodiscard]] constexpr bool remote_ban_applies(UserLevel level) noexcept {
  return is_user_or_below(level);
}

enum class RemoteBanAnnouncement : std::uint8_t {
  Sent = 0,
  NotEncoded = 1,    // "KESTRUM_SERVER_LINK_DEGRADED error_id=remote-ban-encode"
  NotEnveloped = 2,  // "KESTRUM_SERVER_LINK_DEGRADED error_id=remote-ban-broadcast"
};

// Builds the pair for `nick` with the link's text encoding and queues both envelopes, 8014
// first, on every live link; nothing is queued when either cannot be built.
RemoteBanAnnouncement announce_remote_ban(ServerLinkRuntime& runtime, std::string_view nick,
                                          const LinkBanRow& ban, std::int32_t origin, bool utf8);

} // namespace kestrum
