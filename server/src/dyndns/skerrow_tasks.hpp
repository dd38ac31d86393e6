#pragma once

// The two background tasks of the dynamic DNS link, started by the service start right
// after it built the link and ended by the service shutdown (its shutdown watch).
//
// Update task: waits the first delay (30 s), then runs SkerrowLink::run_update (not
// forced) on the blocking-work pool, and waits 300 s or update_signal before the next
// pass. A pass that threw is logged "KESTRUM_SKERROW_LINK_DEGRADED stage=update join=
// <what>", one that failed "... stage=update error=<error_debug>"; neither stops it.
//
// Registration task: runs SkerrowLink::poll_registration on the pool; while a
// registration is pending it waits the answered delay or registration_signal, with
// nothing pending registration_signal alone; after a failure ("... stage=registration
// join=" or "error=") 300 s or the signal.
//
// Waits go through SkerrowTaskClock, the tasks' one seam to time, so tests step them.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async/blocking_pool.hpp"
#include "async/wake_bell.hpp"
#include "async/watch_value.hpp"
#include "dyndns/skerrow_link.hpp"

namespace kestrum {

class SkerrowTaskClock {
public:
  virtual ~SkerrowTaskClock() = default;
  // Completes when `delay` has passed (none: never) or `bell` (may be null) rings.
  virtual boost::asio::awaitable<void> wait(std::optional<std::chrono::seconds> delay,
                                            WakeBell* bell) = 0;
  // The wall clock in Unix seconds: 0 before 1970, clamped to the signed 64-bit range.
  [[nodiscard]] virtual std::int64_t now() const = 0;
};

// The steady timer and the system clock.
[[nodiscard]] std::shared_ptr<SkerrowTaskClock> system_skerrow_task_clock();

inline constexpr std::chrono::seconds kSkerrowFirstUpdateDelay{30};
inline constexpr std::chrono::seconds kSkerrowUpdatePeriod{300};

// Spawns both tasks on `executor`; each holds the link and ends once `shutdown` turns
// true or goes away (a pass already on the pool finishes first).
void spawn_skerrow_tasks(boost::asio::any_io_executor executor, std::shared_ptr<SkerrowLink> link,
                         BlockingPool& pool, std::shared_ptr<SkerrowTaskClock> clock,
                         std::shared_ptr<WatchValue<bool>> shutdown,
                         std::chrono::seconds first_delay = kSkerrowFirstUpdateDelay);

} // namespace kestrum
