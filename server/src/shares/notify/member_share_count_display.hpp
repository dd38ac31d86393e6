#pragma once

// The channel member display of a user's shared-file count. The channel runtime supplies
// the display context (its registry and related handles); the share notifier hands it a
// user's new count, and the link side asks for a refresh when a remote user under the
// same nick comes or goes.
//
// Which count is shown: with `force` set, a user of at most one terminal shows the count
// given; otherwise the count the session registry records for the session (live figure
// applied), falling back to the given count only with `force`; without either nothing
// changes. Every terminal of the user then shows that count in every channel it sits in,
// and with a guild service the user's presence is announced again to guild peers.
//
// Thread-safe: each step takes the session or channel registry's own lock alone.

#include <cstdint>
#include <memory>

#include "async/set_once_weak.hpp"
#include "registry/session_handle.hpp"

namespace kestrum {

class ChannelRegistry;
class GuildService;
class SessionRegistry;

class ShareCountDisplayContext {
public:
  virtual ~ShareCountDisplayContext() = default;
  // Refreshes the count shown for the user of `handle` in the member lists of the user's
  // channels and, with a guild service, announces the user's presence with the new count
  // to guild peers. `flag` other than 0 is the force flag above.
  virtual void member_share_count_display(const SessionRegistry& sessions,
                                          const std::shared_ptr<GuildService>& guild,
                                          const SessionHandle& handle, std::uint8_t flag,
                                          std::uint64_t count) = 0;
};

// The display described above over one channel registry.
void member_share_count_display(const SessionRegistry& sessions, ChannelRegistry& channels,
                                const std::shared_ptr<GuildService>& guild,
                                const SessionHandle& handle, bool force, std::uint64_t count);

// The display context of the live channel registry, which the service builds after the
// share side: until its cell is set (or once the registry is gone) nothing is shown.
class ChannelShareCountDisplay final : public ShareCountDisplayContext {
public:
  explicit ChannelShareCountDisplay(std::shared_ptr<SetOnceWeak<ChannelRegistry>> channels)
      : channels_(std::move(channels)) {}

  void member_share_count_display(const SessionRegistry& sessions,
                                  const std::shared_ptr<GuildService>& guild,
                                  const SessionHandle& handle, std::uint8_t flag,
                                  std::uint64_t count) override;

private:
  std::shared_ptr<SetOnceWeak<ChannelRegistry>> channels_;
};

} // namespace kestrum
