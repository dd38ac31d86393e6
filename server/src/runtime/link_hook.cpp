#include "runtime/link_hook.hpp"

#include <mutex>

namespace kestrum {

std::shared_ptr<LinkHook> user_update_hook(const SessionRuntime& runtime) {
  if (!runtime.user_update_hook) {
    return nullptr;
  }
  const std::lock_guard lock(runtime.user_update_hook->mutex);
  return runtime.user_update_hook->hook.lock();
}

} // namespace kestrum
