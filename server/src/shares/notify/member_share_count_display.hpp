#pragma once

// The channel member display of a user's shared-file count. The channel runtime supplies
// the display context (its registry and related handles); the share notifier hands it a
// user's new count. So far only the refresh operation; the channel runtime fills it in.
//
// Thread-safe. Failures are printed as "KESTRUM_SHARE_COUNT_DISPLAY_DEGRADED
// channel-members" lines by the display itself and go no further.

#include <cstdint>
#include <memory>

#include "registry/session_handle.hpp"

namespace kestrum {

class GuildService;
class SessionRegistry;

class ShareCountDisplayContext {
public:
  virtual ~ShareCountDisplayContext() = default;
  // Refreshes the count shown for the user of `handle` in the member lists of the user's
  // channels and, with a guild service, announces the user's presence with the new count
  // to guild peers.
  virtual void member_share_count_display(const SessionRegistry& sessions,
                                          const std::shared_ptr<GuildService>& guild,
                                          const SessionHandle& handle, std::uint8_t flag,
                                          std::uint64_t count) = 0;
};

} // namespace kestrum
