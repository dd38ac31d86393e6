#include "service/tasks/external_address_task.hpp"

#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "async/blocking_pool.hpp"
#include "core/diagnostic_line.hpp"
#include "intake/trap_port_plan.hpp"
#include "service/shared/server_name_check.hpp"
#include "service/shared/settings_load_step.hpp"
#include "service/tasks/task_timer.hpp"

namespace kestrum {

namespace {

boost::asio::awaitable<void> detect(const ExternalAddressTaskInputs& inputs,
                                    std::optional<std::vector<IpAddress>> listeners) {
  std::optional<ExternalIpv4Detection> found;
  std::string error;
  try {
    auto job = [probe = inputs.probe, listeners = std::move(listeners)] {
      return probe(listeners);
    };
    found = co_await inputs.sources.pool->run(std::move(job));
  } catch (const std::exception& failure) {
    error = failure.what();
  }
  if (!found) {
    DiagnosticLine("KESTRUM_EXTERNAL_ADDRESS_DEGRADED join").field("error", error).emit();
    co_return;
  }
  if (found->from_router && found->address) {
    record_operation_event(inputs.events, Local2GlobalExternalAddressUpnp{*found->address});
  }
}

} // namespace

boost::asio::awaitable<void> check_external_address(ExternalAddressTaskInputs inputs) {
  BlockingPool& pool = *inputs.sources.pool;
  if (inputs.probe) {
    std::optional<std::vector<IpAddress>> listeners;
    if (const std::optional<OpenNapSettings> settings =
            co_await load_settings_step(pool, inputs.database)) {
      listeners = collect_distinct_addresses(settings->runtime);
    }
    co_await detect(inputs, std::move(listeners));
  }
  std::optional<OpenNapSettings> settings = co_await load_settings_step(pool, inputs.database);
  if (!settings) {
    co_return;
  }
  const ServerNameCheckOutcome outcome =
      co_await compare_server_name(inputs.sources, std::move(settings->runtime));
  (void)inputs.check->check_server_name(outcome.result);
}

boost::asio::awaitable<void> run_external_address_check(ExternalAddressTaskInputs inputs,
                                                        WatchSubscription<bool> stop) {
  return run_periodically(std::move(inputs), &check_external_address, MissedTicks::Delay,
                          std::move(stop));
}

} // namespace kestrum
