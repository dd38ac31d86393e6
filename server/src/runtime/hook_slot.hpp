#pragma once

// HookSlot: a slot that holds a weak reference to an interface of the server link
// runtime. The slot never keeps the link runtime alive: each use upgrades the reference
// for the time of one call (installed_hook). Shared by every copy of the session runtime;
// links/session_hooks.hpp installs into it. The reference is read and written under the
// slot's mutex, so uses and installs may run on any threads.

#include <memory>
#include <mutex>

namespace kestrum {

template <class Interface>
struct HookSlot {
  std::mutex mutex;
  std::weak_ptr<Interface> hook;
};

// The slot's interface for one use; null without a slot, while nothing is installed, or
// once the link runtime that installed it is gone.
template <class Interface>
[[nodiscard]] std::shared_ptr<Interface>
installed_hook(const std::shared_ptr<HookSlot<Interface>>& slot) {
  if (!slot) {
    return nullptr;
  }
  const std::lock_guard lock(slot->mutex);
  return slot->hook.lock();
}

} // namespace kestrum
