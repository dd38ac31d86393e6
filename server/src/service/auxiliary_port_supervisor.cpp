/*
 * Runs the task that starts, replaces and stops the meta port group and the extended report group
 * as the settings change. Each pass takes one snapshot of both settings, derives a wanted plan per
 * group and replaces a group only if its plan differs. Between passes the task sleeps on one bell
 * shared by the stop signal and both settings watches. A group being stopped moves from its slot
 * to a second one, so an interrupted restart still leaves it reachable for the final stop. Every
 * way out of the loop ends in that stop path.
 */
#include "service/auxiliary_port_supervisor.hpp"

#include <utility>
#include <variant>

#include <boost/asio/this_coro.hpp>

#include "async/race.hpp"
#include "async/wake_bell.hpp"
#include "async/watch_value.hpp"
#include "intake/served_listener_ports.hpp"
#include "links/link_notifier.hpp"

namespace kestrum {

namespace asio = boost::asio;

namespace {

// Both plans derive from this one list, so they see the same served ports.
std::vector<ListenerEndpoint> served_endpoints(const OpenNapSettings& settings) {
  return served_listener_ports(settings.runtime.endpoints, settings.runtime.side.listen_ipv6);
}

// The state the task keeps: both slots, and a group whose restart was interrupted.
struct Slots {
  // A filled slot means a group is held, and its `config` is the plan the next pass compares with.
  // The retiring slots are filled only while a stop is under way or after one was interrupted.
  std::optional<ListenerGroup<ExtendedReportPlan>> report;
  std::optional<ListenerGroup<MetaPortPlan>> meta;
  std::optional<ListenerGroup<ExtendedReportPlan>> retiring_report;
  std::optional<ListenerGroup<MetaPortPlan>> retiring_meta;
};

// Stops the group held in `slot` (taken out into `retiring` while it stops); false when
// the stop signal came first, the group then left in `retiring` for the stop path.
template <class Config>
asio::awaitable<bool> retire_group(std::optional<ListenerGroup<Config>>& slot,
                                   std::optional<ListenerGroup<Config>>& retiring,
                                   const AuxiliaryPortSupervisorInputs& inputs) {
  using namespace kestrum::race_operators;
  // Moving from an optional leaves it engaged with a moved-from group, so the reset on the next
  // line is needed to make the slot read as empty.
  retiring = std::move(slot);
  slot.reset();
  auto stopping = stop_listener_group(*retiring, inputs.group_stop_limit);
  auto interrupted = wait_until_true(inputs.stop);
  const std::variant<std::monostate, std::monostate> first =
      co_await (std::move(stopping) || std::move(interrupted));
  // Index 1 is the second operand of the race, the wait for the stop signal. `retiring` is
  // deliberately left filled, since the stop path finds the group there.
  if (first.index() == 1) {
    co_return false;
  }
  retiring.reset();
  co_return true;
}

// One slot's step of a pass; false when the stop signal interrupted it.
template <class Config, class Start>
asio::awaitable<bool> follow(std::optional<ListenerGroup<Config>>& slot,
                             std::optional<ListenerGroup<Config>>& retiring,
                             std::optional<Config> wanted, const Start& start,
                             const AuxiliaryPortSupervisorInputs& inputs) {
  // True when both sides are absent or both are present and equal. A running group with nothing
  // wanted, or a wanted plan with nothing running, counts as a difference.
  const bool running_matches = slot ? wanted && slot->config == *wanted : !wanted;
  if (running_matches) {
    co_return true;
  }
  // The old group is fully retired before a new one starts, so two groups of one kind do not run
  // side by side and compete for a port. An interrupted stop returns before anything is started or
  // the notifier is told.
  if (slot && !co_await retire_group(slot, retiring, inputs)) {
    co_return false;
  }
  if (wanted) {
    slot = start(std::move(*wanted));
  }
  // Reached after any change, including one that only stopped a group.
  if (inputs.link_notifier) {
    co_await inputs.link_notifier->notify_listeners_changed();
  }
  co_return true;
}

template <class Config>
void raise_stop(const std::optional<ListenerGroup<Config>>& group) {
  // A group may carry no stop signal, hence the second check.
  if (group && group->stop) {
    group->stop->set(true);
  }
}

template <class Config>
asio::awaitable<void> stop_held(std::optional<ListenerGroup<Config>>& group,
                                std::chrono::nanoseconds limit) {
  if (group) {
    // Taken out before the await, so the slot is already empty while the coroutine is suspended.
    ListenerGroup<Config> taken = std::move(*group);
    group.reset();
    co_await stop_listener_group(std::move(taken), limit);
  }
}

// All signals are raised before the first wait, so later groups can wind down while an earlier one
// is awaited. Empty slots are passed over in both steps.
asio::awaitable<void> stop_path(Slots& slots, std::chrono::nanoseconds limit) {
  raise_stop(slots.report);
  raise_stop(slots.retiring_report);
  raise_stop(slots.meta);
  raise_stop(slots.retiring_meta);
  co_await stop_held(slots.report, limit);
  co_await stop_held(slots.retiring_report, limit);
  co_await stop_held(slots.meta, limit);
  co_await stop_held(slots.retiring_meta, limit);
}

} // namespace

std::optional<MetaPortPlan> meta_port_configuration(const OpenNapSettings& settings,
                                                    const LinkRuntimeSettings& links) {
  // No plan means that a running meta port group is stopped on the next pass, so turning redirects
  // off takes effect without a restart.
  if (!links.redirect_enabled) {
    return std::nullopt;
  }
  return plan_meta_port(served_endpoints(settings), links.meta_ports, settings.runtime.server_fqdn);
}

std::optional<ExtendedReportPlan> extended_report_configuration(const OpenNapSettings& settings) {
  return plan_extended_report(settings.runtime, served_endpoints(settings));
}

AuxiliaryPortStarters service_auxiliary_port_starters(const asio::any_io_executor& executor,
                                                      ExtendedReportSource report_base,
                                                      std::shared_ptr<const MetaPortLoadSource> meta_load,
                                                      BlockingPool* pool,
                                                      MetaCandidateSource candidates,
                                                      std::string server_name) {
  AuxiliaryPortStarters starters;
  // Works on a copy of the settings with the running name put in. A saved change of the server
  // name alone therefore gives the planners the same input as before and replaces no group. Both
  // configuration functions below hold their own copy of this closure.
  const auto running = [name = std::move(server_name)](const OpenNapSettings& settings) {
    OpenNapSettings named = settings;
    named.runtime.server_fqdn = name;
    return named;
  };
  starters.report_configuration = [running](const OpenNapSettings& settings) {
    return extended_report_configuration(running(settings));
  };
  starters.meta_port_configuration = [running](const OpenNapSettings& settings,
                                               const LinkRuntimeSettings& links) {
    return meta_port_configuration(running(settings), links);
  };
  starters.start_report = [executor, base = std::move(report_base)](ExtendedReportPlan plan) {
    // Each start gets its own copy of the base, so the name and port of one plan do not reach a
    // report group started from another. They are read before the plan is moved away below.
    auto source = std::make_shared<ExtendedReportSource>(base);
    source->name = plan.host;
    source->port = plan.port;
    // The provider shares ownership of the source, which thus lives as long as the provider may be
    // called.
    ExtendedReportProvider rows =
        [source = std::shared_ptr<const ExtendedReportSource>(std::move(source))] {
          return gather_extended_report_rows(*source);
        };
    return start_extended_report(executor, std::move(plan), std::move(rows));
  };
  // Created once and shared by every meta port group started later; it stays null when there is no
  // pool.
  std::shared_ptr<HostResolver> resolver;
  if (pool != nullptr) {
    resolver = std::make_shared<SystemHostResolver>(*pool);
  }
  // Only the plan is moved on. The load source, resolver and candidates are passed from the
  // captures and kept, because this starter is called again after each change of plan.
  starters.start_meta_port = [executor, load = std::move(meta_load), resolver = std::move(resolver),
                              candidates = std::move(candidates)](MetaPortPlan plan) {
    return start_meta_port(executor, std::move(plan), load, resolver, candidates);
  };
  return starters;
}

asio::awaitable<void> run_auxiliary_port_supervisor(AuxiliaryPortSupervisorInputs inputs) {
  // One bell serves all three subscriptions, so a single wait covers them. It is created on the
  // executor this task runs on.
  const auto bell = std::make_shared<WakeBell>(co_await asio::this_coro::executor);
  auto stop = inputs.stop->subscribe_with(bell);
  auto settings = inputs.settings->subscribe_with(bell);
  auto links = inputs.link_settings->subscribe_with(bell);
  // Only the subscriptions are kept: a settings watch whose owner drops it ends the task.
  inputs.settings.reset();
  // `inputs.stop` is kept, since retiring a group still waits on it.
  inputs.link_settings.reset();
  Slots slots;
  for (;;) {
    if (stop.current()) {
      break;
    }
    // Copies, so both steps of the pass work from the same settings even if new ones arrive while
    // a group is being stopped.
    const OpenNapSettings settings_now = settings.current();
    const LinkRuntimeSettings links_now = links.current();
    // A false result means the stop signal came during the retirement; the meta port step is
    // skipped and the stop path takes over.
    if (!co_await follow(slots.report, slots.retiring_report,
                         inputs.starters.report_configuration(settings_now),
                         inputs.starters.start_report, inputs)) {
      break;
    }
    if (!co_await follow(slots.meta, slots.retiring_meta,
                         inputs.starters.meta_port_configuration(settings_now, links_now),
                         inputs.starters.start_meta_port, inputs)) {
      break;
    }
    // The three sources ring one bell; each is looked at after every ring.
    bool ended = false;
    // The sources are polled before the first wait, so a change that arrived during the pass
    // starts the next one at once instead of being slept through.
    for (;;) {
      const WatchPoll stop_look = stop.poll();
      // Both a change and a vanished watch end the task here, and the stop signal is looked at
      // before the settings so that it wins over a new pass.
      if (stop_look != WatchPoll::Unchanged) {
        ended = true;
        break;
      }
      // Both watches are polled before either result is judged, so settings changed together lead
      // to one pass, not two. A vanished watch outranks a change in the other.
      const WatchPoll settings_look = settings.poll();
      const WatchPoll links_look = links.poll();
      if (settings_look == WatchPoll::Gone || links_look == WatchPoll::Gone) {
        ended = true;
        break;
      }
      if (settings_look == WatchPoll::Changed || links_look == WatchPoll::Changed) {
        break;
      }
      // A ring that brings no change leads back to the polls and then to another wait, without a
      // pass.
      co_await bell->wait();
    }
    if (ended) {
      break;
    }
  }
  // Also stops a group whose retirement was interrupted. Each wait has the full limit, so with
  // several groups held the total can be a multiple of it.
  co_await stop_path(slots, inputs.group_stop_limit);
}

} // namespace kestrum
