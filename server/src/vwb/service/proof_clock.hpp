#pragma once

// The proof clock: the task that runs the registry's proof round whenever it is due.
// Each pass runs the round on the blocking-work pool; a returned due time arms a timer of
// max(due - now, 1) seconds, none arms nothing. The task then waits for the first of the
// timer, the registry's wake-up signal and a change of the shutdown watch, and runs the
// next pass after either of the first two; a shutdown (or the watch gone) ends it. A
// round that throws writes "KESTRUM_VWB_BACKUP_DEGRADED stage=proof-clock error_id=join
// error=<text>" and the task waits without a timer.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "async/blocking_pool.hpp"
#include "async/shutdown_watch.hpp"
#include "vwb/registry/vwb_registry.hpp"

namespace kestrum {

struct VwbProofClockInputs {
  // One proof round (blocking); the next due time in Unix seconds, if any.
  std::function<std::optional<std::int64_t>()> round;
  std::function<std::int64_t()> now;
  // The registry's wake-up signal; must outlive the task.
  VwbWakeSignal* wake = nullptr;
  BlockingPool* pool = nullptr; // must outlive the task
  std::shared_ptr<ShutdownWatch> shutdown;
  // Waits the given time; empty: a steady timer on the task's executor.
  std::function<boost::asio::awaitable<void>(std::chrono::seconds)> sleep_for;
};

// The timer of a round that returned `due` at `now`: at least one second.
[[nodiscard]] std::chrono::seconds proof_clock_delay(std::int64_t due, std::int64_t now) noexcept;

[[nodiscard]] boost::asio::awaitable<void> run_vwb_proof_clock(VwbProofClockInputs inputs);

} // namespace kestrum
