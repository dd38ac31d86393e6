#include "runtime/link_hook.hpp"

#include "runtime/hook_slot.hpp"

namespace kestrum {

std::shared_ptr<LinkHook> user_update_hook(const SessionRuntime& runtime) {
  return installed_hook(runtime.user_update_hook);
}

} // namespace kestrum
