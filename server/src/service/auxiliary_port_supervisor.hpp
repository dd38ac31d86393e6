#pragma once

// The auxiliary port supervisor: the one task that owns the side listeners beside the
// OpenNap listener (the meta port group and the extended report group) and keeps them
// in line with the live settings.
//
// Each pass, unless the stop signal is already true: snapshots of the OpenNap settings
// and of the link settings; for the extended report, then the meta port, the wanted
// configuration is computed and compared with the running group's (equal, or both none:
// nothing happens); otherwise the old group is stopped (stop_listener_group, the group
// limit) and, when a configuration is wanted, a new group started from it, after which
// the link notifier is told. Then the task waits for the first change of the stop signal
// or of either settings watch; a settings watch that is gone, or the stop signal, takes
// the stop path.
//
// While an old group of a restart is being stopped, its wait races the stop signal: the
// stop wins and leaves the pass, the old group still to stop. The stop path raises every
// group's stop signal first (extended report, then meta port), then waits for each in
// that order, each with its own limit counted from its turn, aborting what ignores it.
//
// The starters are injected, so that tests can watch what is started and stopped.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async/watch_value.hpp"
#include "links/store/link_settings_store.hpp"
#include "service/listener_group.hpp"
#include "service/shared/extended_report_rows.hpp"
#include "service/side_listeners.hpp"
#include "settings/open_nap_runtime_settings.hpp"

namespace kestrum {

class BlockingPool;
class LinkNotifier;

struct AuxiliaryPortStarters {
  std::function<std::optional<ExtendedReportPlan>(const OpenNapSettings&)> report_configuration;
  std::function<ListenerGroup<ExtendedReportPlan>(ExtendedReportPlan)> start_report;
  std::function<std::optional<MetaPortPlan>(const OpenNapSettings&, const LinkRuntimeSettings&)>
      meta_port_configuration;
  std::function<ListenerGroup<MetaPortPlan>(MetaPortPlan)> start_meta_port;
};

struct AuxiliaryPortSupervisorInputs {
  std::shared_ptr<WatchValue<bool>> stop;
  std::shared_ptr<WatchValue<OpenNapSettings>> settings;
  std::shared_ptr<LinkSettingsWatch> link_settings;
  AuxiliaryPortStarters starters;
  std::shared_ptr<LinkNotifier> link_notifier; // null: nobody is told
  std::chrono::nanoseconds group_stop_limit = kListenerGroupStopLimit;
};

// The meta ports wanted by `settings` and `links`: none while redirects are off,
// otherwise plan_meta_port over the served endpoints.
[[nodiscard]] std::optional<MetaPortPlan> meta_port_configuration(const OpenNapSettings& settings,
                                                                  const LinkRuntimeSettings& links);
// The extended report wanted by `settings` (plan_extended_report over the served
// endpoints).
[[nodiscard]] std::optional<ExtendedReportPlan>
extended_report_configuration(const OpenNapSettings& settings);

// The starters of the running service: the extended report gathers each report from
// `report_base` (its name and port taken from each plan), the meta port answers with
// `meta_load` and `candidates` and resolves host names on `pool` (none without one). Both
// plans name the server by `server_name`, the one it runs under, whatever server name the
// settings hold since (a saved one applies from the next start, as for clients and links).
[[nodiscard]] AuxiliaryPortStarters
service_auxiliary_port_starters(const boost::asio::any_io_executor& executor,
                                ExtendedReportSource report_base,
                                std::shared_ptr<const MetaPortLoadSource> meta_load,
                                BlockingPool* pool, MetaCandidateSource candidates,
                                std::string server_name);

// The task body; takes its inputs by value (it outlives the spawning expression).
boost::asio::awaitable<void> run_auxiliary_port_supervisor(AuxiliaryPortSupervisorInputs inputs);

} // namespace kestrum
