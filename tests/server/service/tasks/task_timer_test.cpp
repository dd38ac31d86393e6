// The tick of the periodic tasks: the first tick at once, what each policy does after a
// pass that overran, the stop, and the timing the task loop takes from a task's inputs.
// The bounds are loose on purpose: a timer never fires early, so only "came at once"
// needs slack.

#include "service/tasks/task_timer.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "server/support/async_test_support.hpp"

namespace kestrum {
namespace task_timer_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The time each of `ticks` ticks took after a first tick and a stall of `stall`.
std::vector<Clock::duration> ticks_after_stall(MissedTicks missed, Clock::duration period,
                                               Clock::duration stall, int ticks) {
  boost::asio::io_context io;
  WatchValue<bool> stop(false);
  std::vector<Clock::duration> took;
  testing::run_coro(io, [&]() -> boost::asio::awaitable<void> {
    auto subscription = stop.subscribe(io.get_executor());
    TaskTimer timer(io.get_executor(), period, missed);
    const auto started = Clock::now();
    EXPECT_TRUE(co_await timer.next(subscription));
    EXPECT_LT(Clock::now() - started, period / 2) << "the first tick comes at once";
    std::this_thread::sleep_for(stall); // a pass that overruns
    for (int i = 0; i < ticks; ++i) {
      const auto before = Clock::now();
      EXPECT_TRUE(co_await timer.next(subscription));
      took.push_back(Clock::now() - before);
    }
  });
  return took;
}

TEST(TaskTimer, CatchUpBurstsTheMissedTicks) {
  // Ticks were due at 300, 600 and 900 ms; the next is due at 1200 ms.
  const auto took = ticks_after_stall(MissedTicks::CatchUp, 300ms, 1000ms, 4);
  ASSERT_EQ(took.size(), 4U);
  EXPECT_LT(took[0] + took[1] + took[2], 150ms) << "three missed ticks come at once";
  EXPECT_GE(took[3], 50ms) << "then the ticks keep their schedule";
}

TEST(TaskTimer, DelayWaitsAWholePeriodAfterTheLateTick) {
  const auto took = ticks_after_stall(MissedTicks::Delay, 200ms, 700ms, 2);
  ASSERT_EQ(took.size(), 2U);
  EXPECT_LT(took[0], 150ms) << "the late tick comes at once";
  // The next one a whole period after the late one (counted from when it came).
  EXPECT_GE(took[0] + took[1], 200ms);
}

TEST(TaskTimer, TheStopEndsAWaitAndRefusesFurtherTicks) {
  boost::asio::io_context io;
  WatchValue<bool> stop(false);
  bool first = false;
  bool after_stop = true;
  testing::run_coro(io, [&]() -> boost::asio::awaitable<void> {
    auto subscription = stop.subscribe(io.get_executor());
    TaskTimer timer(io.get_executor(), 1h, MissedTicks::CatchUp);
    first = co_await timer.next(subscription);
    boost::asio::post(io, [&] { stop.set(true); });
    after_stop = co_await timer.next(subscription);
  });
  EXPECT_TRUE(first);
  EXPECT_FALSE(after_stop);
}

// What the passes of run_periodically saw: when each came, and after how many the stop is set.
struct PassLog {
  Clock::time_point started = Clock::now();
  std::vector<Clock::duration> passes;
  std::size_t until = 2;
  WatchValue<bool>* stop = nullptr;
};

// Inputs of a task that starts at once, and of one that waits before its first pass.
struct ImmediateInputs {
  Clock::duration period{};
  std::shared_ptr<PassLog> log;
};
struct DelayedInputs {
  Clock::duration period{};
  Clock::duration first_delay{};
  std::shared_ptr<PassLog> log;
};

template <class Inputs>
boost::asio::awaitable<void> record_pass(Inputs inputs) {
  PassLog& log = *inputs.log;
  log.passes.push_back(Clock::now() - log.started);
  if (log.passes.size() == log.until) {
    log.stop->set(true);
  }
  co_return;
}

// When the two passes of the loop over `inputs` came, counted from its start.
template <class Inputs>
std::vector<Clock::duration> pass_times(Inputs inputs) {
  boost::asio::io_context io;
  WatchValue<bool> stop(false);
  std::shared_ptr<PassLog> log = inputs.log;
  log->stop = &stop;
  testing::run_coro(io, [&]() -> boost::asio::awaitable<void> {
    log->started = Clock::now();
    co_await run_periodically(std::move(inputs), &record_pass<Inputs>, MissedTicks::Delay,
                              stop.subscribe(io.get_executor()));
  });
  return log->passes;
}

TEST(RunPeriodically, TakesThePeriodAndAnyFirstDelayFromTheInputs) {
  const auto immediate =
      pass_times(ImmediateInputs{.period = 200ms, .log = std::make_shared<PassLog>()});
  ASSERT_EQ(immediate.size(), 2U);
  EXPECT_LT(immediate[0], 100ms) << "inputs without a first delay: the first pass at once";
  EXPECT_GE(immediate[1], 200ms) << "the next a period later";

  const auto delayed = pass_times(
      DelayedInputs{.period = 200ms, .first_delay = 300ms, .log = std::make_shared<PassLog>()});
  ASSERT_EQ(delayed.size(), 2U);
  EXPECT_GE(delayed[0], 300ms) << "the first pass after the inputs' first delay";
  EXPECT_GE(delayed[1], 500ms) << "the next a period after it";
}

} // namespace
} // namespace task_timer_test
} // namespace kestrum
