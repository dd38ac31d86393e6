#pragma once

// How the running server's wait ends, and the exit code its ending decides.
//
// The serve body waits for the first of three events: the administration server task
// ends (a failure seen from outside: it runs until told to stop), the metric worker ends
// (likewise), or the ShutdownWatch turns true (the orderly request: a signal, the
// shutdown route). A shutdown requested before the wait began is seen at once. When two
// events are ready together, either may be reported.
//
// After its orderly ending (serve_body.cpp) the serve body decides the exit code from
// what it saw, by the first row that matches:
//
//   the OpenNap service shutdown failed                 nothing more printed      1
//   the metric worker ended by itself, cleanly          "metric worker stopped
//                                                        before application
//                                                        shutdown"                 1
//   the metric worker ended by itself, with an error    "metric worker failed: " E 1
//   stopping the metric worker or its end failed        "metric worker shutdown
//                                                        failed: " E               1
//   the administration task failed or was cancelled     "administration task
//                                                        failed: " E               1
//   the administration server ended with an error       its JSON failure report    1
//   otherwise                                           nothing                   0

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "admin/admin_server.hpp"
#include "async/shutdown_watch.hpp"
#include "async/task_handle.hpp"
#include "metrics/worker.hpp"

namespace kestrum {

using AdminServerOutcome = TaskOutcome<AdminServerResult>;

struct AdminServerEnded {
  AdminServerOutcome outcome;
};
struct MetricWorkerEnded {
  MetricWorkerEnd status;
};
struct ShutdownRequested {};

using ServeEnd = std::variant<AdminServerEnded, MetricWorkerEnded, ShutdownRequested>;

// Waits for the first of the three events. Cancelling the wait loses nothing: the
// administration task and the metric worker can still be joined afterwards.
[[nodiscard]] boost::asio::awaitable<ServeEnd>
wait_serve_end(TaskHandle<AdminServerResult> admin_server, MetricWorkerHandle metric_worker,
               std::shared_ptr<ShutdownWatch> shutdown);

// What the ending saw.
struct ServeEnding {
  // Which event ended the wait (the AdminServerEnded outcome is also in `admin_server`).
  enum class Cause : std::uint8_t { AdminServerEnded, MetricWorkerEnded, ShutdownRequested };
  Cause cause = Cause::ShutdownRequested;
  bool service_shutdown_ok = true;
  // The metric worker's status: its end (the event itself for MetricWorkerEnded), or the
  // failure of the request that stopped it.
  MetricWorkerEnd metric_worker;
  // The administration server's outcome; none when it was not used (MetricWorkerEnded).
  std::optional<AdminServerOutcome> admin_server;
};

struct ServeExit {
  int code = 0;
  std::optional<std::string> line; // the final line on standard error, when any
};

// The table above.
[[nodiscard]] ServeExit decide_serve_exit(const ServeEnding& ending);

} // namespace kestrum
