#pragma once

// The point credits of channel lines, taken off the line's path: a line's sender hands
// its credit to a bounded queue without waiting, and one task applies the queued credits
// through the point store on the blocking-work pool, in queue order, several to a pool
// job (the database store applies a job's credits in one write transaction). A line then
// costs its sender no pool round trip and no SQLite work; the credits of one sender may
// land after the lines that earned them, never out of queue order.
//
// A full queue drops the credit with "KESTRUM_POINTS_DEGRADED error_id=credit-queue-full";
// a credit the store refuses writes "error_id=move-apply" (an account that is not
// registered is no refusal: it has nothing to credit), as the line's own credit did.
//
// Thread-safe.

#include <cstddef>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "runtime/session_runtime.hpp"

namespace kestrum {

class BlockingPool;

// The most credits one pool job applies: enough to spread the job's cost over a burst of
// lines, few enough that a job stays short.
inline constexpr std::size_t kPointCreditsPerJob = 256;

// Starts the credit task on `executor` with a queue of `capacity` credits (at least 1)
// and returns the queue's sending side. The task applies credits through `store` on
// `pool`, which must outlive it, and ends once the returned sink is gone and the credits
// queued before are applied.
[[nodiscard]] std::shared_ptr<PointCreditSink>
start_point_credit_queue(std::shared_ptr<const PointStore> store, std::size_t capacity,
                         boost::asio::any_io_executor executor, BlockingPool& pool);

// Ends the task of a sink that start_point_credit_queue made, as its going away would:
// the credits queued before are applied, later ones are dropped without a line. The
// service's shutdown calls it, since sessions and the session runtime may keep the sink
// past it. Does nothing for another kind of sink.
void close_point_credit_queue(PointCreditSink& sink);

} // namespace kestrum
