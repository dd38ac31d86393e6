#pragma once

// ShareSessionCleanup: the session registry's removal hook on the share side. It ends
// the share of a session whose registry entry was removed while the share still runs (a
// session removed from outside, such as by a linked server's claim on its name), so a
// removed user's files stop being offered.
//
// Login activation tracks each session's share state here (track). When the registry
// removes the entry, the hook forgets it and, while the share state still lives, starts
// a share task that withdraws it (ShareSession::withdraw, the logout's own step). The
// withdrawal never runs inline: the close sequence of a session that ends by itself
// removes the entry and withdraws the share in its next step, so it gets there first and
// keeps reporting its own failure; the task then finds the share ended and does nothing.
// The share's flags make the end happen once whoever comes first, and a share with a
// takeover token is held for the takeover, not ended. A failed withdrawal writes
// "KESTRUM_SHARE_SESSION_CLEANUP_FAILED error_id=<id>".
//
// The hook holds the share states weakly: a share state dropped by its session is never
// kept alive here, and entries whose state is gone are swept as the table grows.
// Thread-safe.

#include <cstddef>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "registry/session_handle.hpp"
#include "registry/session_removal_hook.hpp"
#include "shares/runtime/share_services.hpp"

namespace kestrum {

class ShareSession;

class ShareSessionCleanup final : public SessionRemovalHook {
public:
  explicit ShareSessionCleanup(ShareRuntimeHandle runtime) : runtime_(std::move(runtime)) {}

  // Remembers `state` as the share of `handle` (replacing an earlier one).
  void track(const SessionHandle& handle, const std::shared_ptr<ShareSession>& state);
  void session_removed(const SessionHandle& handle) noexcept override;

  // Sessions tracked now (swept ones excluded); for tests.
  [[nodiscard]] std::size_t tracked() const;

private:
  ShareRuntimeHandle runtime_;
  mutable std::mutex mutex_;
  std::unordered_map<SessionHandle, std::weak_ptr<ShareSession>, SessionHandleHash> sessions_;
  static constexpr std::size_t kFirstSweep = 64;
  std::size_t sweep_at_ = kFirstSweep;
};

} // namespace kestrum
