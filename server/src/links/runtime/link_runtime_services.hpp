#pragma once

// Small services of the link runtime, called by the link receiver:
//
//   start_registered_merge     registered rows a link sent go to the registered merge
//       task, spawned (not awaited) with the runtime's command handler. Without a handler,
//       or before the merge work is registered (set_registered_merge_runner), one
//       "KESTRUM_SERVER_LINK_SYNC_DEGRADED error_id=registered-merge-unavailable count=<n>"
//       line and the rows are dropped.
//
// Parameters by value: each may run after its caller's full expression.

#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "links/frames/registered_account_row.hpp"
#include "links/link_runtime.hpp"

namespace kestrum {

class ServerLinkRuntime;

// `server` is the handle of the server whose link sent the rows.
void start_registered_merge(const std::shared_ptr<ServerLinkRuntime>& runtime, std::int32_t server,
                            std::vector<RegisteredAccountRow> rows);

} // namespace kestrum
