#pragma once

// SessionRemovalHook: told of every session entry the registry removes (a reservation, a
// committed session, however its removal came about). The service start installs one
// hook, once (SessionRegistry::set_removal_hook); a second is refused.
//
// The registry calls it after the entry is gone and outside the registry lock, but
// possibly while the lifecycle and membership locks are held: the hook must return
// quickly, must not block, and must not call back into the registry. Any thread.

#include "registry/session_handle.hpp"

namespace kestrum {

class SessionRemovalHook {
public:
  virtual ~SessionRemovalHook() = default;
  virtual void session_removed(const SessionHandle& handle) noexcept = 0;
};

} // namespace kestrum
