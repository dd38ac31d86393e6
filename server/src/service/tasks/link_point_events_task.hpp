#pragma once

// The points relay: one task that takes the point store's notices (its observer queues
// them, links/queued_point_balance_observer.hpp) one at a time, in queue order, and carries each
// to the server links:
//   a change of a balance a linked server holds  LinkRuntime::forward_point_delta; a
//       Failed one writes "KESTRUM_SERVER_LINK_POINTS_DEGRADED"; one no link takes
//       (NotForLinks) is added to the account here instead (without the floor, on the
//       blocking-work pool), so that it is not lost: an account that is gone or no longer
//       registered takes nothing silently, any other failure writes
//       "KESTRUM_POINTS_DEGRADED error_id=unsent-delta" and then
//       "KESTRUM_SERVER_LINK_POINTS_DEGRADED";
//   a balance changed here  LinkRuntime::publish_point_balance, which logs its own
//       failures.
// The task ends when the queue is closed and empty, or at the first notice after the link
// runtime has gone: it then closes the queue and drops what is left. No failure ends it.

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "links/link_runtime.hpp"
#include "links/queued_point_balance_observer.hpp"
#include "links/relay_queue.hpp"
#include "persistence/database/database.hpp"

namespace kestrum {

class BlockingPool;

struct LinkPointEventsTask {
  RelayReceiver<PointRelayEvent> events;
  std::weak_ptr<LinkRuntime> links; // not kept alive by the task
  // Where a change no link takes is applied (the point store over it, opened only
  // then); none: it is dropped with the two lines.
  std::optional<Database> database;
  BlockingPool* pool = nullptr; // null: the local apply runs in place
};

boost::asio::awaitable<void> run_link_point_events(LinkPointEventsTask task);

} // namespace kestrum
