/*
 * Runs three independent coroutines: two loop until their wait is cancelled, and one waits for a
 * single report. The loops take wait errors as returned values, so cancellation ends them through
 * an ordinary co_return and not through an exception. Each loop holds its shared object by
 * shared_ptr, which keeps that object alive across suspensions.
 */
#include "observability/process_tasks.hpp"

#include <csignal>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/diagnostic_line.hpp"

namespace kestrum {

namespace asio = boost::asio;

asio::awaitable<void> watch_termination_signal(std::shared_ptr<ShutdownWatch> shutdown) {
  asio::signal_set signals(co_await asio::this_coro::executor);
  boost::system::error_code error;
  signals.add(SIGINT, error);
  // SIGTERM is tried only once SIGINT is registered, so the single test below covers a failure of
  // either.
  if (!error) {
    signals.add(SIGTERM, error);
  }
  if (error) {
    DiagnosticLine("KESTRUM_TERMINATION_SIGNAL_UNAVAILABLE").field("error", error.message()).emit();
    co_return;
  }
  bool requested = false;
  for (;;) {
    // The set lives outside the loop, so both signals stay registered between waits.
    auto [wait_error, signal] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)signal;
    if (wait_error) {
      co_return; // cancelled
    }
    if (!requested) {
      requested = true;
      shutdown->set(true);
    }
  }
}

asio::awaitable<void>
roll_activity_minutes(std::shared_ptr<ActivityHistory> history,
                      std::chrono::steady_clock::duration period,
                      std::optional<std::chrono::steady_clock::duration> first) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Each tick after the first is a whole period after the previous tick's due time, so
  // late ticks come in a burst rather than being skipped.
  auto due = std::chrono::steady_clock::now() + first.value_or(period);
  // With a 60 s period and a stall from second 50 to second 200, the ticks due at 60, 120 and 180
  // complete one after another at once, and the next wait runs to 240.
  for (;; due += period) {
    timer.expires_at(due);
    auto [error] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (error) {
      co_return; // cancelled
    }
    for (MinuteCounter* counter : history->minute_counters()) {
      counter->roll_minute();
    }
  }
}

asio::awaitable<ProcessMetricsEnd>
watch_process_metrics_worker(OneShotReceiver<ProcessMetricsEnd> worker_end) {
  std::optional<ProcessMetricsEnd> reported = co_await worker_end.wait();
  ProcessMetricsEnd end = reported
                              ? std::move(*reported)
                              : ProcessMetricsEnd(std::unexpected(ProcessMetricsError::TaskFailed));
  if (!end) {
    DiagnosticLine("process metrics worker stopped: " + error_text(end.error())).emit();
  }
  co_return end;
}

} // namespace kestrum
