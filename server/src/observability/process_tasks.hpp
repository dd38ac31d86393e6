#pragma once

// Three small tasks that the serve body runs on the runtime for the life of the server:
// the termination signal watcher, the minute roll-over of the activity counters, and the
// watcher of the process metrics worker. They share nothing with each other.

#include <chrono>
#include <expected>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "async/one_shot.hpp"
#include "async/shutdown_watch.hpp"
#include "observability/counters.hpp"
#include "observability/process_metrics.hpp"

namespace kestrum {

// Turns SIGINT and SIGTERM (Ctrl-C's role) into an orderly shutdown: registers for both
// signals, and at the first one sets `shutdown` to true. When the signals cannot be
// registered it prints "KESTRUM_TERMINATION_SIGNAL_UNAVAILABLE error=<text>" and ends;
// the server can then still be stopped by the shutdown routes.
//
// After the first signal it keeps the registration and absorbs further ones, so that a
// second Ctrl-C during the orderly shutdown has no effect (rather than the default
// action, which would end the process before the database checkpoint). It ends when
// cancelled; the serve body cancels it during its ending.
boost::asio::awaitable<void> watch_termination_signal(std::shared_ptr<ShutdownWatch> shutdown);

// Every `period` (60 s in the server) ends the current minute of each of the six
// activity counters, in their order; the first roll-over comes `first` after the start
// (one period when none is given), not at once. Ticks missed while the runtime stalled
// are delivered in a burst. Never ends by itself; ends when cancelled.
boost::asio::awaitable<void>
roll_activity_minutes(std::shared_ptr<ActivityHistory> history,
                      std::chrono::steady_clock::duration period = std::chrono::seconds(60),
                      std::optional<std::chrono::steady_clock::duration> first = std::nullopt);

// How the process metrics worker ended.
using ProcessMetricsEnd = std::expected<void, ProcessMetricsError>;

// Awaits the process metrics worker's end, reported on `worker_end` (a worker that failed
// or was cancelled without reporting counts as TaskFailed). A clean end prints nothing;
// an error prints "process metrics worker stopped: <error text>". Returns the end.
boost::asio::awaitable<ProcessMetricsEnd>
watch_process_metrics_worker(OneShotReceiver<ProcessMetricsEnd> worker_end);

} // namespace kestrum
