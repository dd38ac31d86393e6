/*
 * Fetches the link hook for one use and publishes an account through it; without a hook the change
 * is silently not published.
 */
#include "runtime/link_hook.hpp"

#include "runtime/hook_slot.hpp"

namespace kestrum {

std::shared_ptr<LinkHook> user_update_hook(const SessionRuntime& runtime) {
  return installed_hook(runtime.user_update_hook);
}

void publish_relayed_account_change(const SessionRuntime& runtime, std::string_view user_name) {
  if (const std::shared_ptr<LinkHook> hook = user_update_hook(runtime)) {
    hook->publish_account(user_name);
  }
}

} // namespace kestrum
