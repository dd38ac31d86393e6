/*
 * Runs one server task at a time and multiplexes everything it waits for through a single bell, so
 * any ring leads to a fresh look at every source in a fixed order: task outcome, stop watch,
 * address watch. It sleeps only after a pass in which none of them has news. Each server gets a
 * stop watch of its own, separate from the one in the inputs, so a move can stop a server without
 * stopping the supervisor.
 */
#include "admin/admin_supervisor.hpp"

#include <chrono>
#include <optional>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "admin/admin_listener.hpp"
#include "async/task_handle.hpp"
#include "async/wake_bell.hpp"
#include "core/asio_ip_address.hpp"
#include "core/diagnostic_line.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

struct RunningServer {
  std::shared_ptr<AdminStopWatch> stop;
  TaskHandle<AdminServerResult> task;
};

// Rings the supervisor's bell however the server task ends.
struct RingOnExit {
  std::shared_ptr<WakeBell> bell;
  ~RingOnExit() { bell->ring(); }
};

// Everything is taken by value because the coroutine goes on running after the lambda that spawned
// it has returned.
asio::awaitable<AdminServerResult> serve_then_ring(tcp::acceptor listener,
                                                   std::shared_ptr<const AdminRouter> router,
                                                   std::shared_ptr<AdminStopWatch> stop,
                                                   AdminAcceptInputs accept,
                                                   std::shared_ptr<WakeBell> bell) {
  // A local of the coroutine frame, so its destructor rings on a normal return and also when an
  // exception leaves the server.
  const RingOnExit ring{std::move(bell)};
  co_return co_await run_admin_server(std::move(listener), std::move(router), std::move(stop),
                                      std::move(accept));
}

// Folds the ways a task can end into one result. A cancelled task counts as a normal end, since a
// default-constructed result holds a value; any other task error becomes server_failed with its
// text.
AdminServerResult server_outcome(const TaskOutcome<AdminServerResult>& outcome) {
  if (outcome) {
    return *outcome;
  }
  if (outcome.error().cancelled) {
    return AdminServerResult();
  }
  return std::unexpected(AdminStartError::server_failed(error_text(outcome.error())));
}

} // namespace

asio::awaitable<AdminServerResult> run_admin_supervisor(AdminSupervisorInputs inputs) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  const AdminListenerBinder bind =
      inputs.bind ? inputs.bind : AdminListenerBinder([executor](const tcp::endpoint& address) {
        return listen_admin_address(executor, address);
      });
  AdminAcceptInputs accept;
  accept.access = inputs.access;
  accept.https = inputs.https;
  // One bell for the three things the supervisor waits for: the stop watch, the address
  // watch and the end of the server task.
  const auto bell = std::make_shared<WakeBell>(executor);
  const auto start = [&](tcp::acceptor listener) {
    auto stop = std::make_shared<AdminStopWatch>(false);
    auto task = spawn_task(executor, "admin-server",
                           serve_then_ring(std::move(listener), inputs.router, stop, accept, bell));
    return RunningServer{std::move(stop), std::move(task)};
  };

  boost::system::error_code local_error;
  // The error_code overload does not throw: a failing query leaves a default endpoint in
  // `current`.
  tcp::endpoint current = inputs.listener.local_endpoint(local_error);
  const auto stop = inputs.stop->subscribe_with(bell);
  std::optional<WatchSubscription<tcp::endpoint>> address;
  if (inputs.address) {
    address.emplace(inputs.address->subscribe_with(bell));
  }
  RunningServer running = start(std::move(inputs.listener));

  for (;;) {
    // Checked first, so a server that has ended by itself decides the result even when a stop or a
    // move is pending too.
    if (const auto ended = running.task.outcome()) {
      co_return server_outcome(*ended);
    }
    if (inputs.stop->get()) {
      // The server closes its listener and gives its connections 2 s.
      running.stop->set(true);
      co_return server_outcome(co_await running.task.join());
    }
    const WatchPoll moved = address ? address->poll() : WatchPoll::Unchanged;
    if (moved == WatchPoll::Gone) {
      address.reset(); // nothing moves the server any more
      // The next pass finds no address subscription, treats that as Unchanged and goes to sleep on
      // the bell.
      continue;
    }
    if (moved == WatchPoll::Unchanged) {
      co_await bell->wait();
      continue;
    }
    const tcp::endpoint requested = address->current();
    // Compared with the address really bound, not the one last requested, so after a fallback a
    // new request for the address that failed is tried again.
    if (requested == current) {
      continue;
    }

    running.stop->set(true);
    (void)co_await running.task.join();
    // The old server's result was dropped by the join above, so an error during its shutdown does
    // not end the supervisor.
    auto bound = bind(requested);
    if (!bound) {
      DiagnosticLine("KESTRUM_ADMIN_REBIND_DEGRADED")
          .field("address", socket_address_text(requested))
          .field("error", bound.error().message())
          .emit();
      // Asking for loopback-only access never falls back to a wider address.
      if (!is_loopback_admin_address(requested) || is_loopback_admin_address(current)) {
        bound = bind(current);
      }
      if (!bound) {
        // Port 0 lets the system choose a free port, so this bind does not depend on a particular
        // one being available.
        const tcp::endpoint recovery(asio::ip::address_v4::loopback(), 0);
        bound = bind(recovery);
        if (!bound) {
          co_return std::unexpected(AdminStartError::bind_failed(
              recovery, std::string(kAdminBindRecovery), bound.error()));
        }
      }
    }
    if (bound->second != requested) {
      DiagnosticLine("KESTRUM_ADMIN_REBIND_DEGRADED")
          .field("opened", socket_address_text(bound->second))
          .emit();
    }
    current = bound->second;
    if (inputs.access) {
      // Only the address is replaced in the copy; the other access settings are stored back as
      // they were read. This happens before the new server starts.
      AdminAccess access = inputs.access->snapshot();
      access.address = current;
      inputs.access->store(std::move(access));
    }
    running = start(std::move(bound->first));
  }
}

} // namespace kestrum
