#pragma once

// The clock of the service's periodic tasks: a tick per period, the first one at once
// (or after a first delay), ending when the service stops.
//
// A pass that overruns its period is handled one of two ways:
//   - CatchUp: the ticks it missed come at once, one after the other, so a task that
//     counts time (announcements, ban expiry, the minimum-share sweep) never falls behind;
//   - Delay: one late tick comes at once and the next a whole period after it, so a task
//     whose pass is costly (confinement, host-name lookups) never runs twice in a row.
//
// The timer is the task's own: not thread-safe, used from the task's coroutine only.

#include <chrono>
#include <cstdint>
#include <functional>
#include <type_traits>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "async/race.hpp"
#include "async/watch_value.hpp"

namespace kestrum {

enum class MissedTicks : std::uint8_t { CatchUp, Delay };

class TaskTimer {
public:
  TaskTimer(boost::asio::any_io_executor executor, std::chrono::steady_clock::duration period,
            MissedTicks missed, std::chrono::steady_clock::duration first_delay = {});

  // Waits for the next tick: true then; false once `stop` holds true or is gone (checked
  // before waiting, so a stopped service gets no further tick).
  [[nodiscard]] boost::asio::awaitable<bool> next(WatchSubscription<bool>& stop);

private:
  boost::asio::steady_timer timer_;
  std::chrono::steady_clock::duration period_;
  std::chrono::steady_clock::time_point deadline_;
  MissedTicks missed_;
  bool first_ = true;
};

// The loop of a periodic task: `pass(inputs)` at every tick of a TaskTimer of
// `inputs.period` (the first after `inputs.first_delay` where the inputs have one, at
// once otherwise), each awaited, until `stop` turns true or goes. The timing is read
// from the task's own copy of its inputs, so a caller may move them in the same call.
template <class Inputs, class Result>
boost::asio::awaitable<void> run_periodically(Inputs inputs,
                                              boost::asio::awaitable<Result> (*pass)(Inputs),
                                              MissedTicks missed, WatchSubscription<bool> stop) {
  std::chrono::steady_clock::duration first_delay{};
  if constexpr (requires(const Inputs& held) { held.first_delay; }) {
    first_delay = inputs.first_delay;
  }
  TaskTimer timer(co_await boost::asio::this_coro::executor, inputs.period, missed, first_delay);
  for (;;) {
    const bool ticked = co_await timer.next(stop);
    if (!ticked) {
      co_return;
    }
    if constexpr (std::is_void_v<Result>) {
      co_await pass(inputs);
    } else {
      (void)co_await pass(inputs);
    }
  }
}

// The wait of a task that follows a watch value: true when `watched` changed; false once
// `stop` holds true or either watch is gone.
template <class T>
boost::asio::awaitable<bool> changed_before_stop(WatchSubscription<T>& watched,
                                                 WatchSubscription<bool>& stop) {
  using namespace kestrum::race_operators;
  for (;;) {
    if (stop.current()) {
      co_return false;
    }
    const std::variant<bool, bool> outcome = co_await (watched.changed() || stop.changed());
    if (outcome.index() == 0) {
      co_return std::get<0>(outcome);
    }
    if (!std::get<1>(outcome)) {
      co_return false;
    }
  }
}

// The wall clock a task reads for "now": whole Unix seconds, 0 before 1970. Tests give
// their own.
using UnixClock = std::function<std::int64_t()>;
[[nodiscard]] UnixClock system_unix_clock();

} // namespace kestrum
