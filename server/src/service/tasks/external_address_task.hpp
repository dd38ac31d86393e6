#pragma once

// The external address and server-name check: 30 seconds after the start and then every
// six hours, so that the administration shows a server name that no longer leads here.
// Each pass:
//   1. with the stored settings' distinct listener addresses (none when the settings
//      cannot be read), the detection probe runs on the blocking-work pool
//      (dyndns/external_address_probe.hpp); a lost job writes
//      "KESTRUM_EXTERNAL_ADDRESS_DEGRADED join error=<what>" and the pass goes on; an
//      address the router supplied is recorded as "local2global.external_address_upnp";
//   2. the settings are read again (the pass ends when they cannot be) and the server
//      name is compared with what is known now (server_name_pass.hpp); the result goes to
//      ServerNameCheckService, which writes the mismatch lines.
// Without a probe (the service start gives none when it runs no dynamic DNS link) step 1
// is skipped and the check compares with what the configured address provides. The task
// ends when the service stop signal turns true or goes.

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "async/watch_value.hpp"
#include "dyndns/external_address_probe.hpp"
#include "observability/operation_event_kind.hpp"
#include "persistence/database/database.hpp"
#include "service/tasks/server_name_pass.hpp"

namespace kestrum {

class ServerNameCheckService;

struct ExternalAddressTaskInputs {
  Database database;
  ServerNameCheckSources sources{};                // its pool runs the probe and the loads
  std::shared_ptr<ServerNameCheckService> check{}; // not null
  ExternalAddressProbe probe{};                    // empty: no detection
  OperationEventRecorder events{};                 // empty: no operation log
  std::chrono::steady_clock::duration first_delay = std::chrono::seconds(30);
  std::chrono::steady_clock::duration period = std::chrono::hours(6);
};

// One pass, as above.
[[nodiscard]] boost::asio::awaitable<void> check_external_address(ExternalAddressTaskInputs inputs);

// The task: a pass after the first delay, then one every period (a pass that overruns
// the period delays the next).
[[nodiscard]] boost::asio::awaitable<void>
run_external_address_check(ExternalAddressTaskInputs inputs, WatchSubscription<bool> stop);

} // namespace kestrum
