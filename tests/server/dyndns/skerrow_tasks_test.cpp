#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "dyndns/skerrow_sealed_data.hpp"
#include "async/race.hpp"
#include "dyndns/skerrow_tasks.hpp"
#include "json/json_codec.hpp"
#include "server/dyndns/skerrow_link_fixture.hpp"

namespace kestrum {
namespace skerrow_tasks_test {
namespace {

using testing::SkerrowLinkFixture;
using testing::store_section;
using std::chrono::seconds;

constexpr std::int64_t kTaskNow = 1'700'000'000;

// The tasks' time, stepped by the test: each wait is recorded with the task it belongs
// to, and ends when the test says the time has passed (`pass_time`) or the task's bell
// rings. A wait without delay ends only by its bell.
class SteppedTaskClock final : public SkerrowTaskClock {
public:
  SteppedTaskClock(SkerrowLink& link, boost::asio::any_io_executor executor)
      : link_(link), update_time_(executor), registration_time_(executor) {}

  boost::asio::awaitable<void> wait(std::optional<seconds> delay, WakeBell* bell) override {
    using namespace kestrum::race_operators;
    const bool registration = bell == &link_.registration_signal();
    waits.emplace_back(registration ? "registration" : "update", delay);
    WakeBell& time = registration ? registration_time_ : update_time_;
    if (bell == nullptr) {
      co_await time.wait();
    } else if (!delay) {
      co_await bell->wait();
    } else {
      (void)co_await (time.wait() || bell->wait());
    }
  }
  std::int64_t now() const override { return kTaskNow; }

  void pass_time(bool registration) { (registration ? registration_time_ : update_time_).ring(); }

  std::vector<std::pair<std::string, std::optional<seconds>>> waits;

private:
  SkerrowLink& link_;
  WakeBell update_time_;
  WakeBell registration_time_;
};

struct TaskBench {
  TaskBench() {
    clock = std::make_shared<SteppedTaskClock>(fixture.link(), fixture.io().get_executor());
    link = std::shared_ptr<SkerrowLink>(&fixture.link(), [](SkerrowLink*) {});
    spawn_skerrow_tasks(fixture.io().get_executor(), link, pool, clock, shutdown);
  }

  // Runs the loop until `count` waits were recorded (bounded: about five seconds).
  bool run_until_waits(std::size_t count) {
    for (int i = 0; i < 500 && clock->waits.size() < count; ++i) {
      fixture.io().restart();
      fixture.io().run_for(std::chrono::milliseconds(10));
    }
    return clock->waits.size() >= count;
  }

  std::optional<seconds> last_wait(std::string_view task) const {
    for (auto it = clock->waits.rbegin(); it != clock->waits.rend(); ++it) {
      if (it->first == task) {
        return it->second;
      }
    }
    return seconds(-1);
  }

  SkerrowLinkFixture fixture;
  BlockingPool pool{2};
  std::shared_ptr<SkerrowLink> link;
  std::shared_ptr<SteppedTaskClock> clock;
  std::shared_ptr<WatchValue<bool>> shutdown = std::make_shared<WatchValue<bool>>(false);
};

TEST(SkerrowTasks, UpdatesAfterTheFirstDelayThenPeriodicallyOrWhenSignalled) {
  TaskBench bench;
  ASSERT_TRUE(bench.run_until_waits(2));
  EXPECT_EQ(bench.last_wait("update"), seconds(30));
  // Nothing pending: the registration task sleeps until its signal, however long.
  EXPECT_EQ(bench.last_wait("registration"), std::nullopt);

  bench.clock->pass_time(false);
  ASSERT_TRUE(bench.run_until_waits(3));
  EXPECT_EQ(bench.last_wait("update"), seconds(300));
  bench.link->update_signal().ring();
  ASSERT_TRUE(bench.run_until_waits(4));
  EXPECT_EQ(bench.last_wait("update"), seconds(300));
  bench.clock->pass_time(false);
  ASSERT_TRUE(bench.run_until_waits(5));

  // A pending registration is polled at its pace once the signal rings (offline: no
  // answer, before its expiry).
  const Database& db = bench.fixture.db().database();
  SkerrowLinkState state;
  state.registration = skerrow::StoredRegistration{
      "reg-1", seal_provider_text(db, "tok").value(), seal_provider_text(db, std::string(32, 'k')).value(),
      "me@example.org", kTaskNow + 3600, 45};
  store_section(bench.fixture.db(), kSkerrowLinkSection, json_to_text(state));
  bench.link->registration_signal().ring();
  ASSERT_TRUE(bench.run_until_waits(6));
  EXPECT_EQ(bench.last_wait("registration"), seconds(45));
  bench.clock->pass_time(true);
  ASSERT_TRUE(bench.run_until_waits(7));
  EXPECT_EQ(bench.last_wait("registration"), seconds(45));
}

TEST(SkerrowTasks, BothEndWithTheServiceShutdown) {
  TaskBench bench;
  ASSERT_TRUE(bench.run_until_waits(2));
  bench.shutdown->set(true);
  bench.fixture.io().restart();
  bench.fixture.io().run_for(std::chrono::seconds(5));
  EXPECT_TRUE(bench.fixture.io().stopped()); // no task is left waiting
  EXPECT_EQ(bench.clock->waits.size(), 2u);
}

} // namespace
} // namespace skerrow_tasks_test
} // namespace kestrum
