/*
 * Runs a blocking round on the pool, then waits until it is due again, a wake-up arrives or the
 * shutdown watch changes. One bell serves both the wake-up signal and the watch, so a single wait
 * covers the two; after a ring the loop asks each of them what happened.
 */
#include "vwb/service/proof_clock.hpp"

#include <algorithm>
#include <exception>
#include <limits>
#include <utility>
#include <variant>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/race.hpp"
#include "async/wake_bell.hpp"
#include "core/diagnostic_line.hpp"

namespace kestrum {
namespace asio = boost::asio;

namespace {

asio::awaitable<void> steady_sleep(std::chrono::seconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
}

} // namespace

std::chrono::seconds proof_clock_delay(std::int64_t due, std::int64_t now) noexcept {
  std::int64_t wait = 0;
  // The subtraction can overflow when the two times lie far apart. A due time in the far future
  // then gives the longest delay, one in the far past a second. Without overflow, due 100 at now
  // 130 gives -30, raised to 1.
  if (__builtin_sub_overflow(due, now, &wait)) {
    wait = due > now ? std::chrono::seconds::max().count() : 1;
  }
  return std::chrono::seconds(std::max<std::int64_t>(wait, 1));
}

asio::awaitable<void> run_vwb_proof_clock(VwbProofClockInputs inputs) {
  using namespace kestrum::race_operators;
  const auto executor = co_await asio::this_coro::executor;
  const auto bell = std::make_shared<WakeBell>(executor);
  inputs.wake->attach(bell);
  struct Detach {
    VwbWakeSignal* wake;
    // Runs on each way out, co_return and exceptions included, so the signal does not keep the
    // bell of a finished task.
    ~Detach() { wake->attach(nullptr); }
  } detach{inputs.wake};
  auto shutdown = inputs.shutdown->subscribe_with(bell);
  auto sleep_for = inputs.sleep_for ? inputs.sleep_for : std::function(steady_sleep);

  for (;;) {
    if (shutdown.current()) {
      break;
    }
    std::optional<std::int64_t> due;
    bool failed = false;
    try {
      // A copy, because the pool call takes the function by move and the next pass needs it again.
      auto round = inputs.round;
      due = co_await inputs.pool->run(std::move(round));
    } catch (const std::exception& error) {
      DiagnosticLine("KESTRUM_VWB_BACKUP_DEGRADED")
          .field("stage", "proof-clock")
          .field("error_id", "join")
          .field("error", error.what())
          .emit();
      failed = true;
    }
    std::optional<std::int64_t> deadline;
    if (!failed && due) {
      const std::int64_t now = inputs.now();
      std::int64_t at = 0;
      deadline = __builtin_add_overflow(now, proof_clock_delay(*due, now).count(), &at)
                     ? std::numeric_limits<std::int64_t>::max()
                     : at;
    }

    // The wait: the first of the timer, a wake-up and a change of the shutdown watch.
    bool next = false;
    while (!next) {
      // Signal and watch are looked at before sleeping, so what they already report is acted on
      // without waiting for the timer.
      if (inputs.wake->take()) {
        break;
      }
      const WatchPoll look = shutdown.poll();
      if (look == WatchPoll::Gone) {
        co_return;
      }
      if (look == WatchPoll::Changed) {
        if (shutdown.current()) {
          co_return;
        }
        // A change that leaves the value false ends the wait too, and another round follows.
        break;
      }
      if (deadline) {
        const std::int64_t now = inputs.now();
        // Worked out anew from the fixed deadline, so a ring does not restart the full delay: with
        // deadline 1060 and a ring at 1045, 15 seconds remain.
        const auto remaining = std::chrono::seconds(*deadline > now ? *deadline - now : 0);
        auto sleep = sleep_for(remaining);
        auto rung = bell->wait_code();
        const auto first = co_await (std::move(sleep) || std::move(rung));
        // Index 0 is the timer and leads to the next round; a ring goes back to the checks above.
        next = first.index() == 0;
      } else {
        const boost::system::error_code error = co_await bell->wait_code();
        if (error) {
          co_return;
        }
      }
    }
  }
}

} // namespace kestrum
