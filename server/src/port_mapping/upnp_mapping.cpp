/*
 * Keeps the router's port forwards in step with a live settings cell through two coroutines. The
 * supervisor turns each settings value into a wanted port list and keeps at most one mapper task
 * for it; the mapper alternates mapping passes on the blocking pool with waits on the clock.
 * Control runs downward through a stop flag that the supervisor owns and the mapper only watches.
 * Each coroutine has one wake bell, so a change ends its wait early and the state is then read
 * again.
 */
#include "port_mapping/upnp_mapping.hpp"

#include <optional>
#include <string>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "async/blocking_step.hpp"
#include "async/task_handle.hpp"
#include "async/wake_bell.hpp"
#include "core/diagnostic_line.hpp"
#include "dyndns/external_address_checks.hpp"
#include "observability/operation_log.hpp"
#include "settings/open_nap_settings_control.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;
using upnp::UpnpMappingOutcome;
using Ports = std::vector<std::uint16_t>;

struct UpnpMapperInputs {
  Ports ports;
  std::shared_ptr<WatchValue<bool>> stop;
  std::shared_ptr<DetectedExternalAddress> detected;
  OperationEventRecorder record_event;
  BlockingPool* pool = nullptr;
  UpnpGatewayWork work;
  std::shared_ptr<SkerrowTaskClock> clock;
  std::chrono::seconds renew_period{};
};

void report_upnp_pass(const UpnpMapperInputs& inputs, const upnp::UpnpPortOutcomes& outcomes) {
  for (const auto& [port, outcome] : outcomes) {
    if (outcome.kind == UpnpMappingOutcome::Kind::Mapped && outcome.external_address) {
      if (inputs.detected && record_upnp_external_address(*inputs.detected, *outcome.external_address)) {
        record_operation_event(inputs.record_event,
                               Local2GlobalExternalAddressUpnp{*outcome.external_address});
      }
      break; // one address per pass
    }
  }
  // A loop of its own, because the one above ends at the first address and would leave later
  // failed ports unreported.
  for (const auto& [port, outcome] : outcomes) {
    if (outcome.kind != UpnpMappingOutcome::Kind::Mapped) {
      DiagnosticLine("KESTRUM_UPNP_DEGRADED").field("port", port).field("result", outcome.word()).emit();
    }
  }
}

asio::awaitable<void> run_upnp_mapper(UpnpMapperInputs inputs) {
  if (inputs.ports.empty()) {
    co_return;
  }
  const auto bell = std::make_shared<WakeBell>(co_await asio::this_coro::executor);
  WatchSubscription<bool> stop = inputs.stop->subscribe_with(bell);
  // Held weakly, and the strong reference dropped next: otherwise the mapper itself would keep the
  // flag alive and could not notice that its owner had gone.
  const std::weak_ptr<WatchValue<bool>> stop_flag = inputs.stop;
  inputs.stop.reset(); // the supervisor holds the sending side
  const auto stopped = [&stop, &stop_flag] {
    const auto flag = stop_flag.lock();
    return stop.poll() == WatchPoll::Gone || !flag || flag->get();
  };
  while (!stopped()) {
    auto pass = [work = inputs.work, ports = inputs.ports] { return work.map(ports); };
    // Named first: g++ 12 copies a coroutine argument inside a co_await bytewise.
    auto mapping = run_blocking_step(*inputs.pool, std::move(pass));
    const std::optional<upnp::UpnpPortOutcomes> outcomes = co_await std::move(mapping);
    if (outcomes) {
      report_upnp_pass(inputs, *outcomes);
    }
    // A stop raised during the pass skips the wait and goes straight to the removal.
    if (stopped()) {
      break;
    }
    co_await inputs.clock->wait(inputs.renew_period, bell.get());
  }
  // Runs even after a lost pass, since an earlier one may have left forwards in place.
  auto removal = [work = inputs.work, ports = inputs.ports] {
    work.unmap(ports);
    return true;
  };
  auto removing = run_blocking_step(*inputs.pool, std::move(removal));
  (void)co_await std::move(removing);
}

struct RunningUpnpMapper {
  std::shared_ptr<WatchValue<bool>> stop;
  TaskHandle<void> task;
};

asio::awaitable<void> stop_upnp_mapper(std::optional<RunningUpnpMapper>& running) {
  if (!running) {
    co_return;
  }
  // The flag must be set before the join, or the join would wait for a mapper that keeps renewing.
  // Joining also covers the removal: going from [7777, 8888] to [8888], the old mapper's removal
  // of 8888 cannot land after the new mapper has mapped it.
  running->stop->set(true);
  (void)co_await running->task.join();
  running.reset();
}

} // namespace

asio::awaitable<void> run_upnp_supervisor(UpnpSupervisorInputs inputs) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  const auto bell = std::make_shared<WakeBell>(executor);
  WatchSubscription<UpnpLiveSettings> settings = inputs.settings->subscribe_with(bell);
  // Holding the cell here would keep it alive, so the polls below would not report it gone.
  inputs.settings.reset();
  WatchSubscription<bool> shutdown = inputs.shutdown->subscribe_with(bell);
  std::optional<WatchSubscription<bool>> service_stop;
  if (inputs.service_stop) {
    service_stop.emplace(inputs.service_stop->subscribe_with(bell));
  }
  const auto stopping = [&inputs] {
    return inputs.shutdown->get() || (inputs.service_stop && inputs.service_stop->get());
  };
  std::optional<Ports> current;
  std::optional<RunningUpnpMapper> running;
  while (!stopping()) {
    const UpnpLiveSettings value = settings.current();
    // None and an empty list differ: switched on without ports, the wanted value is an empty list
    // and the mapper started for it ends at once.
    std::optional<Ports> wanted;
    if (value.enabled) {
      wanted = value.ports;
    }
    if (wanted != current) {
      co_await stop_upnp_mapper(running);
      if (wanted) {
        auto stop = std::make_shared<WatchValue<bool>>(false);
        UpnpMapperInputs mapper{*wanted, stop, inputs.detected, inputs.record_event, inputs.pool,
                                inputs.work, inputs.clock, inputs.renew_period};
        running = RunningUpnpMapper{stop, spawn_task(executor, "upnp-mapper",
                                                     run_upnp_mapper(std::move(mapper)))};
      }
      // Recorded only after the old mapper has ended and the new one has started; a switch already
      // off at the start equals the initial none and touches nothing.
      current = std::move(wanted);
      continue; // look again: the cell may have changed meanwhile
    }
    if (stopping() || settings.poll() == WatchPoll::Gone) {
      break;
    }
    // A wait that ends with an error code leaves the loop, but still reaches the mapper's stop
    // below.
    if (co_await bell->wait_code()) {
      break;
    }
    (void)shutdown.poll();
    if (service_stop) {
      (void)service_stop->poll();
    }
    if (settings.poll() == WatchPoll::Gone) {
      break;
    }
  }
  // Every way out of the loop comes here, so no mapper outlives the supervisor's normal end.
  co_await stop_upnp_mapper(running);
}

asio::awaitable<void> run_upnp_mapping(OpenNapService service, std::shared_ptr<ShutdownWatch> shutdown,
                                       std::shared_ptr<DetectedExternalAddress> detected) {
  const std::shared_ptr<OpenNapSettingsControl>& control = service.settings_control();
  if (!control || !control->cells().upnp || service.blocking_pool() == nullptr) {
    co_return;
  }
  UpnpSupervisorInputs inputs;
  inputs.settings = control->cells().upnp;
  inputs.shutdown = std::move(shutdown);
  inputs.service_stop = service.shutdown_signal();
  inputs.detected = std::move(detected);
  if (const std::optional<OperationLog>& log = service.operation_log()) {
    inputs.record_event = operation_event_recorder(*log);
  }
  inputs.pool = service.blocking_pool();
  inputs.work.map = [](Ports ports) { return upnp::map_upnp_ports(ports); };
  inputs.work.unmap = [](Ports ports) { upnp::unmap_upnp_ports(ports); };
  inputs.clock = system_skerrow_task_clock();
  auto supervisor = run_upnp_supervisor(std::move(inputs));
  co_await std::move(supervisor);
}

} // namespace kestrum
