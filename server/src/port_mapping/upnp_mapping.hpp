#pragma once

// The UPnP port mapping: while UPnP is switched on the router forwards the OpenNap
// listener ports here, renewed every 20 minutes, and the forwards are removed again
// when UPnP goes off, the ports change or the server stops.
//
// The supervisor follows the live UPnP cell (switch and listener ports, in order). The
// wanted list is the ports while on, none while off; when it differs from the current
// one (lists compared in order, so [B, A] differs from [A, B]) the running mapper is
// stopped and waited for (its removal included) before a new one starts. It ends on
// shutdown or when the cell goes, after stopping the mapper.
//
// A mapper, for one list: an empty list ends at once. Otherwise a mapping pass on the
// blocking-work pool (a lost pass reports nothing); the first mapped port that carries
// the router's public address goes to the detected external address
// (record_upnp_external_address: the candidate, reported once a lookup failed), and
// when that reported it, an operation event "local2global.external_address_upnp" is
// recorded; every port not mapped writes "KESTRUM_UPNP_DEGRADED port=<p>
// result=<word>". Then it waits for the renewal period or its stop flag; stopped, it
// removes every forward of its list, in order, and ends.
//
// The serve body awaits run_upnp_mapping after the service shutdown has begun; a pass
// in progress at shutdown completes before the removal.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/blocking_pool.hpp"
#include "async/shutdown_watch.hpp"
#include "async/watch_value.hpp"
#include "dyndns/detected_external_address.hpp"
#include "dyndns/skerrow_tasks.hpp"
#include "dyndns/upnp_mapping_runs.hpp"
#include "observability/operation_event_kind.hpp"
#include "service/open_nap_service.hpp"
#include "settings/live_settings_cells.hpp"

namespace kestrum {

inline constexpr std::chrono::seconds kUpnpRenewPeriod{1200};

// The blocking gateway work (upnp_mapping_runs.hpp with the real transports, or a
// test's stand-in).
struct UpnpGatewayWork {
  std::function<upnp::UpnpPortOutcomes(std::vector<std::uint16_t>)> map;
  std::function<void(std::vector<std::uint16_t>)> unmap;
};

struct UpnpSupervisorInputs {
  // Only a subscription is kept: the supervisor ends when the cell goes.
  std::shared_ptr<WatchValue<UpnpLiveSettings>> settings;
  std::shared_ptr<ShutdownWatch> shutdown;
  // Also ends the supervisor when it turns true (the service's own stop signal, raised
  // when its shutdown begins, whatever ended the serve body's wait); may be null.
  std::shared_ptr<WatchValue<bool>> service_stop;
  std::shared_ptr<DetectedExternalAddress> detected;
  OperationEventRecorder record_event; // empty without an operation log
  BlockingPool* pool = nullptr;
  UpnpGatewayWork work;
  std::shared_ptr<SkerrowTaskClock> clock;
  std::chrono::seconds renew_period = kUpnpRenewPeriod;
};

[[nodiscard]] boost::asio::awaitable<void> run_upnp_supervisor(UpnpSupervisorInputs inputs);

// The serve body's entry: the supervisor over the service's cell, address record,
// operation log and pool, with the real gateway work.
[[nodiscard]] boost::asio::awaitable<void>
run_upnp_mapping(OpenNapService service, std::shared_ptr<ShutdownWatch> shutdown,
                 std::shared_ptr<DetectedExternalAddress> detected);

} // namespace kestrum
