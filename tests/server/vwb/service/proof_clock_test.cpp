// The proof clock with an injected clock and timer: a due time in the past re-runs the
// round after one second, a wake-up re-runs it at once, a failed round waits without a
// timer, and the shutdown ends the task.

#include "vwb/service/proof_clock.hpp"

#include <stdexcept>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "server/support/async_test_support.hpp"
#include "server/support/captured_lines.hpp"

namespace kestrum::proof_clock_test {
namespace {

TEST(VwbProofClockDelay, IsAtLeastOneSecond) {
  EXPECT_EQ(proof_clock_delay(500, 1000), std::chrono::seconds(1));
  EXPECT_EQ(proof_clock_delay(1000, 1000), std::chrono::seconds(1));
  EXPECT_EQ(proof_clock_delay(1005, 1000), std::chrono::seconds(5));
}

TEST(VwbProofClock, RunsTheRoundWhenDueOrWokenAndEndsAtShutdown) {
  boost::asio::io_context io;
  BlockingPool pool(2);
  VwbWakeSignal wake;
  const auto shutdown = make_shutdown_watch();
  int rounds = 0;
  std::vector<std::chrono::seconds> sleeps;

  VwbProofClockInputs inputs;
  inputs.round = [&]() -> std::optional<std::int64_t> {
    switch (++rounds) {
    case 1:
      return 500; // already past: one second
    case 2:
      wake.notify(); // a wake-up comes before the timer of 2000 s
      return 3000;
    default:
      shutdown->set(true);
      throw std::runtime_error("boom");
    }
  };
  inputs.now = [] { return std::int64_t{1000}; };
  inputs.wake = &wake;
  inputs.pool = &pool;
  inputs.shutdown = shutdown;
  inputs.sleep_for = [&sleeps](std::chrono::seconds delay) -> boost::asio::awaitable<void> {
    sleeps.push_back(delay);
    co_return;
  };

  testing::CapturedLines captured;
  testing::run_coro(io, [&] { return run_vwb_proof_clock(inputs); });
  EXPECT_EQ(rounds, 3);
  EXPECT_EQ(sleeps, (std::vector<std::chrono::seconds>{std::chrono::seconds(1)}));
  EXPECT_EQ(captured.lines,
            (std::vector<std::string>{
                "KESTRUM_VWB_BACKUP_DEGRADED stage=proof-clock error_id=join error=boom\n"}));
}

} // namespace
} // namespace kestrum::proof_clock_test
