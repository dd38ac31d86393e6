/*
 * Serves one endpoint as a series of bindings. Each pass makes a fresh event queue per event loop,
 * runs the accept loop and the queue executors side by side, and closes the socket once both parts
 * have ended. The outcome then decides between ending and binding again after a delay. The stop
 * watch works both ways: its holder sets it to end the task, and a failed executor sets it to wind
 * down the accept loop. A separate flag therefore records the failure, so that such an end is
 * reported as an error and not as a stop.
 */
#include "intake/open_nap_listener.hpp"

#include <memory>
#include <optional>
#include <tuple>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "dispatch/event_operation_table.hpp"
#include "async/race.hpp"
#include "async/task_set.hpp"
#include "async/task_strand.hpp"
#include "intake/session_intakes.hpp"
#include "runtime/inline_event_lane.hpp"

namespace kestrum {

namespace asio = boost::asio;
using asio::ip::tcp;

bool is_transient_accept_error(const boost::system::error_code& error) noexcept {
  // Running out of file descriptors is not in this list, so it ends the listener the first time it
  // happens.
  return error == asio::error::connection_reset || error == asio::error::connection_aborted ||
         error == asio::error::would_block || error == asio::error::try_again ||
         error == asio::error::timed_out || error == asio::error::interrupted;
}

ListenerBinder tcp_listener_binder(asio::any_io_executor executor) {
  return [executor](const tcp::endpoint& endpoint)
             -> std::expected<std::shared_ptr<ConnectionAcceptor>, boost::system::error_code> {
    auto bound = bind_tcp_listener(executor, endpoint);
    if (!bound) {
      return std::unexpected(bound.error());
    }
    return std::make_shared<TcpConnectionAcceptor>(std::move(*bound), executor);
  };
}

namespace {

// Runs the session-event executor of one loop's queue; a failed event task stops the
// listener's connections.
asio::awaitable<void> run_loop_event_executor(SessionEventReceiver events,
                                              std::shared_ptr<const InlineEventLane> lane,
                                              asio::any_io_executor loop,
                                              std::shared_ptr<ConnectionStopWatch> stop,
                                              std::shared_ptr<std::atomic<bool>> failed) {
  const ExecutorOutcome outcome =
      co_await run_listener_event_executor(std::move(events), std::move(lane), std::move(loop));
  if (outcome == ExecutorOutcome::TaskFailed) {
    failed->store(true);
    stop->set(true);
  }
}

} // namespace

asio::awaitable<void> run_open_nap_listener(OpenNapListenerInputs inputs) {
  using namespace race_operators;
  const auto executor = co_await asio::this_coro::executor;
  OpenNapListenerRuntime& runtime = inputs.runtime;
  ListenerStatusCell& status = *inputs.status;
  ConnectionStopWatch& stop = *inputs.stop;
  // Filled in before the context is copied for each loop below, so all copies share one set of
  // intakes.
  if (!runtime.context.intakes) {
    runtime.context.intakes =
        std::make_shared<const ConnectionIntakes>(stand_in_connection_intakes());
  }
  if (!inputs.operations) {
    inputs.operations = std::make_shared<const EventOperationTable>(runtime.session_runtime);
  }
  // At least one loop must exist, since loops.front() is read for every binding.
  if (inputs.loops.empty()) {
    inputs.loops.push_back(inputs.task_executor);
  }
  // Compared after the fallback above: a shared balancer made for 4 loops does not fit a listener
  // with 1, which then gets its own.
  if (!runtime.balancer || runtime.balancer->loop_count() != inputs.loops.size()) {
    runtime.balancer = LoopBalancer::create(inputs.loops.size());
  }
  // One inline lane per loop for the listener's whole life: the loop's executor's slot
  // events and the inline events of the sessions on that loop share its permits, and
  // every lane the listener's operations.
  const std::uint64_t permits = runtime.event_concurrency == 0 ? 1 : runtime.event_concurrency;
  std::vector<std::shared_ptr<const InlineEventLane>> lanes;
  lanes.reserve(inputs.loops.size());
  for (std::size_t i = 0; i < inputs.loops.size(); ++i) {
    lanes.push_back(std::make_shared<const InlineEventLane>(
        InlineEventLane{.slot = HandlerSlot(permits), .operations = inputs.operations}));
  }
  std::uint32_t retries_used = 0;
  // The count is raised only after both uses of this test in a pass, so they agree. With
  // max_retries 2, two transient failures lead to a new binding and the third ends in Error; a
  // good rebind gives no retries back.
  auto retry_allowed = [&](const AcceptLoopOutcome& outcome) {
    return outcome.kind == AcceptLoopOutcome::Kind::AcceptFailed &&
           is_transient_accept_error(outcome.error) && retries_used < runtime.retry.max_retries;
  };

  for (;;) {
    std::vector<ConnectionLoop> loops;
    std::vector<SessionEventReceiver> receivers;
    for (std::size_t i = 0; i < inputs.loops.size(); ++i) {
      // The receiver is used up by its executor, so every binding needs new channels, while
      // lanes[i] carries over.
      auto channel = SessionEventChannel::create(inputs.loops[i], runtime.event_concurrency);
      OpenNapListenerContext context = runtime.context;
      context.inline_events = lanes[i];
      loops.push_back(ConnectionLoop{inputs.loops[i], std::move(context), std::move(channel.sender)});
      receivers.push_back(std::move(channel.receiver));
    }
    // Braced initializers run left to right, so loops.front() is read before loops is moved.
    AcceptLoopInputs accept_inputs{inputs.listener,
                                   loops.front().context,
                                   runtime.session_limit,
                                   runtime.task_count,
                                   runtime.keepalive_time,
                                   runtime.keepalive_interval,
                                   inputs.stop,
                                   loops.front().session_events,
                                   runtime.link_acceptor,
                                   runtime.guild_runtime,
                                   inputs.task_executor,
                                   std::move(loops),
                                   runtime.balancer};

    auto accept_part = [&]() -> asio::awaitable<AcceptLoopOutcome> {
      auto outcome = co_await run_accept_loop(std::move(accept_inputs));
      // Sets the status as soon as accepting ends, while the executors may still be working
      // through their queues.
      if (outcome.kind != AcceptLoopOutcome::Kind::Stopped && !stop.get()) {
        status = retry_allowed(outcome) ? ListenerStatus::Retrying : ListenerStatus::Error;
      }
      co_return outcome;
    };
    // Each loop's executor runs on its loop; this part ends when all have ended.
    auto executor_part = [&]() -> asio::awaitable<ExecutorOutcome> {
      auto failed = std::make_shared<std::atomic<bool>>(false);
      TaskSet executors(executor);
      for (std::size_t i = 0; i < receivers.size(); ++i) {
        executors.spawn_on(make_task_strand(inputs.loops[i]), "session-event-executor",
                           run_loop_event_executor(std::move(receivers[i]), lanes[i],
                                                   inputs.loops[i], inputs.stop, failed));
      }
      while (!executors.empty()) {
        // Covers a task that ended without reaching its own failure handling, such as by an
        // exception.
        if (co_await executors.next_end() != TaskEnd::Normal) {
          failed->store(true);
          stop.set(true);
        }
      }
      co_return failed->load() ? ExecutorOutcome::TaskFailed : ExecutorOutcome::Drained;
    };
    const auto [accept_outcome, executor_outcome] = co_await (accept_part() && executor_part());
    // Closed before the retry, which binds the same endpoint again.
    inputs.listener->close();

    // Tested before the stop watch, which a failed executor has also set; the other order would
    // report Stopped.
    if (executor_outcome == ExecutorOutcome::TaskFailed) {
      status = ListenerStatus::Error;
      break;
    }
    if (stop.get()) {
      status = ListenerStatus::Stopped;
      break;
    }
    if (!retry_allowed(accept_outcome)) {
      status = ListenerStatus::Error;
      break;
    }
    ++retries_used;
    status = ListenerStatus::Retrying;
    asio::steady_timer wait(executor, runtime.retry.retry_delay);
    co_await wait.async_wait(asio::use_awaitable);
    // A stop does not cut the delay short; it is noticed here, before a new socket is bound.
    if (stop.get()) {
      status = ListenerStatus::Stopped;
      break;
    }
    // A failed rebind ends the task at once, even with retries left.
    auto rebound = inputs.rebind(inputs.endpoint);
    if (!rebound) {
      status = ListenerStatus::Error;
      break;
    }
    inputs.listener = std::move(*rebound);
    status = ListenerStatus::Listening;
  }
  // Every break above leads here, giving back the count taken before the task started.
  decrement_task_count(*runtime.task_count);
}

} // namespace kestrum
