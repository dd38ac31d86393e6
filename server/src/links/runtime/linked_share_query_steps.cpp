#include "links/runtime/linked_share_query_steps.hpp"

#include "links/runtime/server_link_runtime.hpp"

namespace kestrum {

std::optional<LinkQueryBroadcast> broadcast_linked_share_query(ServerLinkRuntime& hub,
                                                               const LinkFrame& query) {
  const std::optional<std::int32_t> own = hub.own_server_id();
  if (!own) {
    return std::nullopt;
  }
  return hub.registry().lock()->broadcast_query(*own, query);
}

bool check_linked_server_reachable(ServerLinkRuntime& hub, std::int32_t handle,
                                   std::chrono::steady_clock::time_point now) {
  return hub.registry().lock()->server_reachable(handle, now);
}

} // namespace kestrum
