// The UPnP supervisor and its mapper over stand-in gateway work and a stepped clock.

#include "port_mapping/upnp_mapping.hpp"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "async/race.hpp"
#include "async/task_handle.hpp"
#include "server/support/captured_lines.hpp"

namespace kestrum {
namespace {

using upnp::UpnpMappingOutcome;
using UpnpTestPorts = std::vector<std::uint16_t>;

// Renewals come only when the test passes time.
class SteppedUpnpClock final : public SkerrowTaskClock {
public:
  explicit SteppedUpnpClock(boost::asio::any_io_executor executor) : time_(std::move(executor)) {}
  // Ends on whichever bell rings first, the test's or the caller's. The delay is noted but never
  // waited for, so a renewal comes when pass_time() is called, however far off it is. The note is
  // made before suspending, so a new entry in delays tells a test that the wait was reached.
  boost::asio::awaitable<void> wait(std::optional<std::chrono::seconds> delay, WakeBell* bell) override {
    using namespace kestrum::race_operators;
    delays.push_back(delay);
    (void)co_await (time_.wait() || bell->wait());
  }
  std::int64_t now() const override { return 0; }
  void pass_time() { time_.ring(); }

  std::vector<std::optional<std::chrono::seconds>> delays;

private:
  WakeBell time_;
};

// What the gateway was asked, in order: "map 1,2" and "unmap 1,2".
class RecordedGateway {
public:
  // Both calls capture this, so the gateway has to outlive the passes that use them.
  UpnpGatewayWork work() {
    return UpnpGatewayWork{
        [this](UpnpTestPorts ports) {
          std::unique_lock lock(mutex_);
          // Recorded before the hold, so that a test can see the call while the pass is still
          // stuck in it.
          calls_.push_back("map " + ports_text(ports));
          // The wait gives the mutex up while it blocks; otherwise calls() and hold(false) could
          // not get in to look or to release the pass.
          held_.wait(lock, [this] { return !hold_; });
          upnp::UpnpPortOutcomes outcomes;
          for (const std::uint16_t port : ports) {
            outcomes.emplace_back(port, outcome_of ? outcome_of(port) : mapped(std::nullopt));
          }
          return outcomes;
        },
        [this](UpnpTestPorts ports) {
          std::lock_guard lock(mutex_);
          calls_.push_back("unmap " + ports_text(ports));
        }};
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  void hold(bool on) {
    {
      std::lock_guard lock(mutex_);
      hold_ = on;
    }
    held_.notify_all();
  }
  static UpnpMappingOutcome mapped(std::optional<std::string_view> address) {
    return UpnpMappingOutcome{UpnpMappingOutcome::Kind::Mapped,
                              address ? parse_ip_address(*address) : std::nullopt, {}};
  }

  // Set it before start(). It runs with mutex_ held, so it must not call calls() or hold() itself.
  std::function<UpnpMappingOutcome(std::uint16_t)> outcome_of;

private:
  static std::string ports_text(const UpnpTestPorts& ports) {
    std::string text;
    for (const std::uint16_t port : ports) {
      // The comma goes in front of a port once there is text before it: {8888, 6699} gives
      // "8888,6699". The order is kept, so a reordering shows in the record.
      text += (text.empty() ? "" : ",") + std::to_string(port);
    }
    return text;
  }
  std::mutex mutex_;
  std::condition_variable held_;
  bool hold_ = false;
  std::vector<std::string> calls_;
};

class UpnpSupervisorTest : public ::testing::Test {
protected:
  // The loop is run by run_until() and settle(), not here. Whatever the first pass should meet,
  // such as outcome_of or a held gateway, is set up before this call.
  void start(UpnpLiveSettings initial) {
    settings_ = std::make_shared<WatchValue<UpnpLiveSettings>>(std::move(initial));
    UpnpSupervisorInputs inputs;
    inputs.settings = settings_;
    inputs.shutdown = shutdown_;
    inputs.detected = detected_;
    inputs.record_event = [this](OperationEventKind) {
      events_.fetch_add(1);
      return true;
    };
    inputs.pool = &pool_;
    inputs.work = gateway_.work();
    inputs.clock = clock_;
    task_ = spawn_task(io_.get_executor(), "upnp-supervisor", run_upnp_supervisor(std::move(inputs)));
  }

  // Runs the loop until `done` holds (about five seconds at most).
  bool run_until(const std::function<bool()>& done) {
    // The condition is checked before each turn, so one that holds already costs no time.
    // restart() is needed because run_for() leaves the context stopped when it runs out of work,
    // and a stopped context would return at once.
    for (int i = 0; i < 500 && !done(); ++i) {
      io_.restart();
      io_.run_for(std::chrono::milliseconds(10));
    }
    return done();
  }
  // Gives the tasks and the pool time to do what they would (about a fifth of a second).
  void settle() {
    for (int i = 0; i < 20; ++i) {
      io_.restart();
      io_.run_for(std::chrono::milliseconds(10));
    }
  }
  // Compares the whole record, so an extra or misplaced call fails as surely as a missing one.
  bool calls_are(const std::vector<std::string>& expected) {
    return run_until([&] { return gateway_.calls() == expected; });
  }
  bool ended() {
    return run_until([&] { return task_ && task_->outcome().has_value(); });
  }

  boost::asio::io_context io_;
  BlockingPool pool_{2};
  RecordedGateway gateway_;
  std::shared_ptr<SteppedUpnpClock> clock_ = std::make_shared<SteppedUpnpClock>(io_.get_executor());
  std::shared_ptr<ShutdownWatch> shutdown_ = make_shutdown_watch();
  std::shared_ptr<DetectedExternalAddress> detected_ = std::make_shared<DetectedExternalAddress>();
  std::shared_ptr<WatchValue<UpnpLiveSettings>> settings_;
  std::atomic<int> events_{0};
  std::optional<TaskHandle<void>> task_;
};

TEST_F(UpnpSupervisorTest, ForwardsFollowTheSwitchAndThePortsInOrder) {
  start(UpnpLiveSettings{true, {8888, 6699}});
  ASSERT_TRUE(calls_are({"map 8888,6699"}));
  // Another setting changed: the same switch and ports start nothing.
  settings_->set(UpnpLiveSettings{true, {8888, 6699}});
  settle();
  EXPECT_EQ(gateway_.calls(), (std::vector<std::string>{"map 8888,6699"}));

  settings_->set(UpnpLiveSettings{true, {6699, 8888}});
  // Only the order differs, yet that counts as a change, and the old forwards are removed before
  // the new ones are asked for.
  ASSERT_TRUE(calls_are({"map 8888,6699", "unmap 8888,6699", "map 6699,8888"}));
  settings_->set(UpnpLiveSettings{false, {6699, 8888}});
  ASSERT_TRUE(calls_are({"map 8888,6699", "unmap 8888,6699", "map 6699,8888", "unmap 6699,8888"}));
  // On without a listener: a mapper that ends at once, without the router.
  settings_->set(UpnpLiveSettings{true, {}});
  settle();
  // Still four: an empty port list leaves not even a bare "map " in the record.
  EXPECT_EQ(gateway_.calls().size(), 4u);
  settings_->set(UpnpLiveSettings{true, {7777}});
  ASSERT_TRUE(calls_are({"map 8888,6699", "unmap 8888,6699", "map 6699,8888", "unmap 6699,8888",
                         "map 7777"}));
  // The cell goes (the settings control ended): the forwards go too.
  settings_.reset();
  EXPECT_TRUE(ended());
  EXPECT_EQ(gateway_.calls().back(), "unmap 7777");
}

TEST_F(UpnpSupervisorTest, PassesReportRefusalsAndRecordTheAddressOnce) {
  gateway_.outcome_of = [](std::uint16_t port) {
    if (port == 8888) {
      return UpnpMappingOutcome{UpnpMappingOutcome::Kind::Refused, std::nullopt,
                                upnp::UpnpFault{upnp::UpnpRefusal::Conflict, 718}};
    }
    return RecordedGateway::mapped("93.184.216.34");
  };
  testing::CapturedLines lines;
  // The last address lookup failed, so the router's address is reported, once.
  detected_->lookup_status.store(2);
  start(UpnpLiveSettings{true, {8888, 6699}});
  ASSERT_TRUE(calls_are({"map 8888,6699"}));
  // The gateway records a map call before it returns the outcomes, so seeing the call does not
  // mean they were handled. The test takes the wait for the next renewal as the end of the pass.
  ASSERT_TRUE(run_until([&] { return clock_->delays.size() == 1; }));
  EXPECT_EQ(clock_->delays[0], kUpnpRenewPeriod);
  clock_->pass_time();
  ASSERT_TRUE(calls_are({"map 8888,6699", "map 8888,6699"}));
  ASSERT_TRUE(run_until([&] { return clock_->delays.size() == 2; }));
  // Both passes got the same address for 6699, and still a single event was recorded.
  EXPECT_EQ(events_.load(), 1);
  EXPECT_EQ(detected_->reported_address->load(),
            parse_ip_address("93.184.216.34")->v4_number());
  std::vector<std::string> degraded;
  int detected_lines = 0;
  for (const std::string& line : lines.lines) {
    if (line.starts_with("KESTRUM_UPNP_DEGRADED")) {
      degraded.push_back(line);
    }
    detected_lines += line.starts_with("KESTRUM_EXTERNAL_ADDRESS_DETECTED") ? 1 : 0;
  }
  // One line for each of the two passes: a refusal is reported again on renewal, unlike the
  // address.
  EXPECT_EQ(degraded, (std::vector<std::string>(2, "KESTRUM_UPNP_DEGRADED port=8888 result=refused_conflict\n")));
  EXPECT_EQ(detected_lines, 1);
  shutdown_->set(true);
  EXPECT_TRUE(ended());
}

TEST_F(UpnpSupervisorTest, ShutdownLetsARunningPassFinishThenRemovesItsForwards) {
  gateway_.hold(true);
  start(UpnpLiveSettings{true, {8888}});
  ASSERT_TRUE(calls_are({"map 8888"}));
  shutdown_->set(true);
  settle();
  // The pass is still blocked in the gateway, so the supervisor must neither end nor ask for the
  // removal yet.
  EXPECT_FALSE(task_->outcome().has_value());
  EXPECT_EQ(gateway_.calls(), (std::vector<std::string>{"map 8888"}));
  // The release comes before ended(): a held pass could not return, and the wait would run out.
  gateway_.hold(false);
  EXPECT_TRUE(ended());
  EXPECT_EQ(gateway_.calls(), (std::vector<std::string>{"map 8888", "unmap 8888"}));
}

} // namespace
} // namespace kestrum
