// The auxiliary port supervisor over fake groups: what a settings change restarts, a
// group switched off and on, the stop signal during a restart, and both services off.
// The wanted configurations themselves are the real ones.

#include "service/auxiliary_port_supervisor.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "async/task_handle.hpp"
#include "server/support/async_test_support.hpp"

namespace kestrum {
namespace auxiliary_port_supervisor_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Text that does not parse becomes a default IpAddress rather than an error, so a mistyped literal
// would show up only as an odd address in a plan.
ListenerEndpoint endpoint(std::string_view address, std::uint16_t port) {
  return {parse_ip_address(address).value_or(IpAddress{}), port};
}

// Port 8888 is the endpoint that the meta port test later expects to find already served. The
// display name stays at its default, which is why the report's host falls back to the server name
// in the last test.
OpenNapSettings settings_with(bool report, std::uint16_t report_port = 1228) {
  OpenNapSettings settings;
  settings.runtime.endpoints = {endpoint("127.0.0.1", 8888)};
  settings.runtime.server_fqdn = "host.example";
  settings.runtime.extended_report_enabled = report;
  settings.runtime.extended_report_port = report_port;
  return settings;
}

LinkRuntimeSettings links_with(bool redirect, std::vector<std::uint16_t> meta_ports = {8875}) {
  LinkRuntimeSettings links;
  links.redirect_enabled = redirect;
  links.meta_ports = std::move(meta_ports);
  return links;
}

// One listener task: it ends on its group's stop, or never when it ignores it.
asio::awaitable<void> fake_listener(std::shared_ptr<WatchValue<bool>> stop, bool obeys) {
  // The coroutine holds its own share of the stop watch, so the subscription stays usable even
  // after the group that made the watch is gone.
  auto subscription = stop->subscribe(co_await asio::this_coro::executor);
  asio::steady_timer forever(co_await asio::this_coro::executor, 1h);
  // A listener that ignores the stop sits on a one-hour timer, far beyond the length of a test.
  // Within a test, therefore, it can end only by being aborted.
  if (!obeys) {
    co_await forever.async_wait(asio::use_awaitable);
  }
  // The current value is checked before the first wait, so a stop set before this task got to run
  // still ends it.
  while (!subscription.current()) {
    (void)co_await subscription.changed();
  }
}

// Runs the supervisor with the real configuration functions and fake starters, and records what
// was started. The io_context is declared first so that it is destroyed last, after the task
// handles that refer to its work. The starters capture this, so a harness must stay in place while
// its supervisor runs.
struct Harness {
  asio::io_context io;
  std::shared_ptr<WatchValue<bool>> stop = std::make_shared<WatchValue<bool>>(false);
  std::shared_ptr<WatchValue<OpenNapSettings>> settings;
  std::shared_ptr<LinkSettingsWatch> links;
  std::vector<std::string> started;
  std::vector<TaskHandle<void>> tasks; // every listener task ever started
  // Read at the moment a report group starts, so a test has to set it before the supervisor's
  // first pass.
  bool report_obeys = true;

  Harness(OpenNapSettings initial, LinkRuntimeSettings link_initial)
      : settings(std::make_shared<WatchValue<OpenNapSettings>>(std::move(initial))),
        links(std::make_shared<LinkSettingsWatch>(std::move(link_initial))) {}

  template <class Config>
  ListenerGroup<Config> group(Config config, bool obeys) {
    ListenerGroup<Config> made{std::move(config)};
    made.tasks.push_back(spawn_task(io.get_executor(), "fake-listener",
                                    fake_listener(made.stop, obeys)));
    // The harness keeps a second handle to the same task, so a test can still ask for its outcome
    // after the supervisor has dropped the group.
    tasks.push_back(made.tasks.back());
    return made;
  }

  AuxiliaryPortSupervisorInputs inputs(std::chrono::nanoseconds limit) {
    AuxiliaryPortStarters starters;
    starters.report_configuration = extended_report_configuration;
    starters.meta_port_configuration = meta_port_configuration;
    starters.start_report = [this](ExtendedReportPlan plan) {
      // The log names a group by the port of its first address alone. front() requires a plan with
      // at least one bind address.
      started.push_back("report " + std::to_string(plan.bind_addresses.front().port()));
      return group(std::move(plan), report_obeys);
    };
    starters.start_meta_port = [this](MetaPortPlan plan) {
      started.push_back("meta " + std::to_string(plan.ports.front()));
      return group(std::move(plan), true);
    };
    return {stop, settings, links, std::move(starters), nullptr, limit};
  }

  // Counts the tasks without an outcome among all those started, including those of replaced
  // groups. A group that was replaced but never ended would therefore raise the count: after the
  // report moves from 1228 to 1229 there are three handles, and 2 is right only if the first has
  // finished.
  std::size_t running() const {
    std::size_t count = 0;
    for (const TaskHandle<void>& task : tasks) {
      count += task.outcome() ? 0 : 1;
    }
    return count;
  }
};

TEST(AuxiliaryPortSupervisor, RestartsOnlyWhatChangedAndStopsEverything) {
  Harness h(settings_with(true), links_with(true));
  testing::run_coro(h.io, [&]() -> asio::awaitable<void> {
    const auto supervisor =
        spawn_task(h.io.get_executor(), "supervisor", run_auxiliary_port_supervisor(h.inputs(5s)));
    co_await testing::pause_for(20ms);
    EXPECT_EQ(h.started, (std::vector<std::string>{"report 1228", "meta 8875"}));

    // A change neither configuration sees restarts nothing.
    OpenNapSettings renamed = settings_with(true);
    // The console user name is in neither plan, and the links are set to an equal value. The start
    // log shows that nothing new began, and the running count that nothing was stopped.
    renamed.runtime.console_username = "someone else";
    h.settings->set(renamed);
    h.links->set(links_with(true));
    co_await testing::pause_for(20ms);
    EXPECT_EQ(h.started.size(), 2u);
    EXPECT_EQ(h.running(), 2u);

    // Off stops the group and leaves the slot empty; on again starts a new one.
    h.settings->set(settings_with(false));
    co_await testing::pause_for(20ms);
    EXPECT_EQ(h.running(), 1u);
    // Index 0 is the first report task, since the report group is started before the meta port
    // group.
    EXPECT_TRUE(h.tasks[0].outcome().has_value());
    h.settings->set(settings_with(true, 1229));
    co_await testing::pause_for(20ms);
    EXPECT_EQ(h.started.back(), "report 1229");
    EXPECT_EQ(h.running(), 2u);

    // Redirects switched off end the meta port group.
    h.links->set(links_with(false));
    co_await testing::pause_for(20ms);
    EXPECT_EQ(h.running(), 1u);

    h.stop->set(true);
    // The join comes back once the supervisor has ended. Checking the count right after it,
    // without a pause, shows that the supervisor does not return while a listener is still
    // running.
    EXPECT_TRUE((co_await supervisor.join()).has_value());
    EXPECT_EQ(h.running(), 0u);
  });
}

TEST(AuxiliaryPortSupervisor, TheStopDuringARestartEndsThePassAndStopsBoth) {
  Harness h(settings_with(true), links_with(true));
  h.report_obeys = false;
  testing::run_coro(h.io, [&]() -> asio::awaitable<void> {
    // The 300 ms limit has to be longer than the 50 ms pause below. The stop then arrives while
    // the restart is still waiting for the old report group, which is the case under test.
    const auto supervisor = spawn_task(h.io.get_executor(), "supervisor",
                                       run_auxiliary_port_supervisor(h.inputs(300ms)));
    co_await testing::pause_for(20ms);
    // The report group ignores its stop: the restart waits for its limit.
    h.settings->set(settings_with(true, 1229));
    co_await testing::pause_for(50ms);
    h.stop->set(true);
    EXPECT_TRUE((co_await supervisor.join()).has_value());
    // "report 1229" would be a third entry here if the pass had gone on after the stop.
    EXPECT_EQ(h.started, (std::vector<std::string>{"report 1228", "meta 8875"}))
        << "the new group is never started";
    EXPECT_EQ(h.running(), 0u) << "the ignoring task was aborted";
  });
}

TEST(AuxiliaryPortSupervisor, WithBothOffItHoldsNothingAndEndsOnStop) {
  Harness h(settings_with(false), links_with(false));
  testing::run_coro(h.io, [&]() -> asio::awaitable<void> {
    const auto supervisor =
        spawn_task(h.io.get_executor(), "supervisor", run_auxiliary_port_supervisor(h.inputs(5s)));
    co_await testing::pause_for(20ms);
    EXPECT_FALSE(supervisor.outcome().has_value()) << "it still runs";
    h.stop->set(true);
    EXPECT_TRUE((co_await supervisor.join()).has_value());
    EXPECT_TRUE(h.started.empty());
  });
  // A settings watch that goes away ends it too.
  Harness gone(settings_with(false), links_with(false));
  testing::run_coro(gone.io, [&]() -> asio::awaitable<void> {
    const auto supervisor = spawn_task(gone.io.get_executor(), "supervisor",
                                       run_auxiliary_port_supervisor(gone.inputs(5s)));
    co_await testing::pause_for(20ms);
    // Drops the harness's share of the links watch. The supervisor must not keep the watch alive
    // itself while it waits, or this join would never return.
    gone.links.reset();
    EXPECT_TRUE((co_await supervisor.join()).has_value());
  });
}

TEST(AuxiliaryPortSupervisor, MetaPortsAreWantedOnlyWithRedirectsAndLeaveServedPortsOut) {
  const OpenNapSettings settings = settings_with(false);
  EXPECT_FALSE(meta_port_configuration(settings, links_with(false)).has_value());
  // 8888 is an endpoint of settings_with, so it moves from ports to already_served, while 8875
  // stays a port to open.
  const auto plan = meta_port_configuration(settings, links_with(true, {8875, 8888}));
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->ports, std::vector<std::uint16_t>{8875});
  EXPECT_EQ(plan->already_served, std::vector<std::uint16_t>{8888});
  EXPECT_EQ(plan->advertised_host, "host.example");
}

// The running service's plans name the server by the name it runs under: a server name
// saved since waits for the next start there too, and changes no plan.
TEST(AuxiliaryPortSupervisor, TheServicesPlansNameTheServerItRunsAs) {
  asio::io_context io;
  const AuxiliaryPortStarters starters =
      service_auxiliary_port_starters(io.get_executor(), {}, nullptr, nullptr, {}, "host.example");
  OpenNapSettings saved = settings_with(true);
  saved.runtime.server_fqdn = "renamed.example";
  const auto meta = starters.meta_port_configuration(saved, links_with(true));
  ASSERT_TRUE(meta.has_value());
  // Compares the whole plan with one made from unrenamed settings, so a difference in any compared
  // field would show, not just one in the host.
  EXPECT_EQ(meta, meta_port_configuration(settings_with(true), links_with(true)));
  EXPECT_EQ(meta->advertised_host, "host.example");
  const auto report = starters.report_configuration(saved);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->host, "host.example");
  // The display name, which applies at once, still names the report.
  saved.runtime.display_name = "Hub";
  EXPECT_EQ(starters.report_configuration(saved)->host, "Hub");
}

} // namespace
} // namespace auxiliary_port_supervisor_test
} // namespace kestrum
