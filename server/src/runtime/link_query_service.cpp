#include "runtime/link_query_service.hpp"

#include <mutex>

#include "runtime/session_runtime.hpp"

namespace kestrum {

std::shared_ptr<LinkQueryService> link_query_service(const SessionRuntime& runtime) {
  if (!runtime.link_queries) {
    return nullptr;
  }
  const std::lock_guard lock(runtime.link_queries->mutex);
  return runtime.link_queries->hook.lock();
}

} // namespace kestrum
