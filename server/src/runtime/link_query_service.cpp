/*
 * Turns the runtime's weakly held link-query slot into a strong reference, or null.
 */
#include "runtime/link_query_service.hpp"

#include "runtime/hook_slot.hpp"
#include "runtime/session_runtime.hpp"

namespace kestrum {

std::shared_ptr<LinkQueryService> link_query_service(const SessionRuntime& runtime) {
  return installed_hook(runtime.link_queries);
}

} // namespace kestrum
