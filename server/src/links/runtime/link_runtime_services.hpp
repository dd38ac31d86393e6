#pragma once

// Small services of the link runtime, called by the link receiver and the linked-server
// administration:
//
//   start_registered_merge     registered rows a link sent go to the registered merge
//       task, spawned (not awaited) with the runtime's command handler. Without a handler,
//       or before the merge work is registered (set_registered_merge_runner), one
//       "KESTRUM_SERVER_LINK_SYNC_DEGRADED error_id=registered-merge-unavailable count=<n>"
//       line and the rows are dropped.
//   linked_server_presence     the stored linked servers the publication table places in
//       the network, each with the figures its link last reported (LinkListProvider).
//       The store is read on the blocking pool; the table's lock is held only while the
//       rows are matched. Empty without a store or without the inbound sink's directory.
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

[[nodiscard]] boost::asio::awaitable<std::vector<LinkedServerListing>>
linked_server_presence(std::shared_ptr<ServerLinkRuntime> runtime);

} // namespace kestrum
