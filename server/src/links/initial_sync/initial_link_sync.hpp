#pragma once

// run_initial_link_sync: this server's initial sync towards a newly linked peer, on
// both sides of the link, before the peer's frames are read.
//
//   1. the snapshot (gather_initial_sync) as one job on the blocking-work pool, with the
//      point balances for Kestrum and Vantrel peers and the extensions for Kestrum ones;
//      shutdown requested before it, or a failed or late snapshot, ends the sync
//      ("KESTRUM_SERVER_LINK_SYNC_DEGRADED error_id=initial-sync-shutdown" /
//      "initial-sync-unavailable cause=<why>": the part the runtime lacks, the
//      snapshot's error, "deadline" or "shutdown");
//   2. the publications this server knows, except the peer's own, under the publication
//      table's lock;
//   3. the burst, planned and counted whole (plan_initial_sync) against the inbound
//      sink's budget, then written through one SyncFrameSender (bundled on big-endian
//      links whose compression is "max"), ending with the enveloped 214.
//
// A failure, whatever it was, drops the link; it answers the cause: the error id or the
// cause of its line above, "initial-sync-frame-overflow", "initial-sync-frame-limit" or
// "initial-sync-unencodable" of the plan, or "initial-sync-unsent" (or "deadline",
// "shutdown") when a write of the burst failed. Texts go in UTF-8 to Kestrum
// peers and in CP932 to the others. The time limit of the whole burst is the start's.
//
// Parameters by value: the sync is one step of the link's own task.

#include <boost/asio/awaitable.hpp>

#include "links/connect/admitted_link.hpp"

namespace kestrum {

[[nodiscard]] boost::asio::awaitable<InitialSyncOutcome> run_initial_link_sync(InitialLinkSyncStart start);

} // namespace kestrum
