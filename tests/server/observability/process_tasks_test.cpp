/*
 * Runs three background coroutines, each test on its own io_context, and checks when they act and
 * how they end. The signal watcher and the activity roller are spawned with a cancellation slot
 * and are still waiting when a test has seen enough, so those tests finish by emitting a terminal
 * cancellation and waiting for the completion handler to set `ended`. The metrics worker watcher
 * ends by itself once its one-shot channel yields a value or closes. Nothing runs unless a test
 * drives the context, so each check depends on the slice of run time before it.
 */
#include "observability/process_tasks.hpp"

#include <chrono>
#include <csignal>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <unistd.h>

#include "core/diagnostic_line.hpp"
#include "server/support/async_test_support.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs `io` until `done` or about five seconds have passed.
template <class Done>
void run_until(asio::io_context& io, Done done) {
  // `done` is tested before each 10 ms slice, so a condition that already holds runs nothing. A
  // timeout is not reported: callers have to check the condition again afterwards.
  for (int i = 0; i < 500 && !done(); ++i) {
    io.run_for(10ms);
  }
}

TEST(ProcessTasksTest, TerminationSignalsSetTheShutdownWatchOnceAndAreAbsorbedAfterwards) {
  asio::io_context io;
  auto shutdown = make_shutdown_watch();
  // Subscribed before any signal is sent, so the receiver can tell the first change from later
  // ones.
  auto changes = shutdown->subscribe(io.get_executor());
  asio::cancellation_signal cancel;
  bool ended = false;
  asio::co_spawn(
      io, watch_termination_signal(shutdown),
      asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr) { ended = true; }));
  // This has to come before the first kill: without a registered handler, SIGTERM would end the
  // test process itself.
  io.poll(); // the watcher has registered and waits

  // Only the first pass waits for the watch to turn true. In the later two it is true already, so
  // run_until returns at once and those signals are handled when the context next runs, in the 50
  // ms below.
  for (const int signal : {SIGTERM, SIGINT, SIGINT}) {
    ASSERT_EQ(::kill(::getpid(), signal), 0);
    run_until(io, [&] { return shutdown->get(); });
    EXPECT_TRUE(shutdown->get());
    EXPECT_FALSE(ended);
  }
  // Only the first signal changed the watch.
  EXPECT_TRUE(changes.current());
  std::optional<bool> changed_again;
  // changed() completes only on a change newer than the one current() has just read, so an empty
  // `changed_again` means the repeated signals set nothing.
  asio::co_spawn(io, changes.changed(), [&](std::exception_ptr, bool c) { changed_again = c; });
  io.run_for(50ms);
  EXPECT_FALSE(changed_again.has_value());

  cancel.emit(asio::cancellation_type::terminal);
  run_until(io, [&] { return ended; });
  EXPECT_TRUE(ended);
}

TEST(ProcessTasksTest, ActivityMinutesRollOnePeriodAfterTheStartNotAtOnce) {
  asio::io_context io;
  auto history = std::make_shared<ActivityHistory>();
  // Each counter gets its own amount (1, 2, 3 and so on in list order), so a roll-over that mixed
  // up two counters would show.
  std::uint64_t amount = 1;
  for (MinuteCounter* counter : history->minute_counters()) {
    counter->add(amount++);
  }
  asio::cancellation_signal cancel;
  bool ended = false;
  asio::co_spawn(
      io, roll_activity_minutes(history, 1s),
      asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr) { ended = true; }));
  // 200 ms is well inside the 1 s period, so a roll-over made at the start would already have left
  // an entry. `logins` is third in the list, hence the 3 below.
  io.run_for(200ms);
  EXPECT_TRUE(history->logins.minutes().empty());
  EXPECT_EQ(history->logins.current(), 3u);

  run_until(io, [&] { return !history->transfers.minutes().empty(); });
  // Restarts the numbering so that the same list order gives each counter its expected amount: the
  // current count is back to 0, while the last minute, the total and the single history entry hold
  // what was added.
  amount = 1;
  for (MinuteCounter* counter : history->minute_counters()) {
    EXPECT_EQ(counter->current(), 0u);
    EXPECT_EQ(counter->last_minute(), amount);
    EXPECT_EQ(counter->total(), amount);
    ASSERT_EQ(counter->minutes().size(), 1u);
    EXPECT_EQ(counter->minutes()[0].count, amount);
    ++amount;
  }
  cancel.emit(asio::cancellation_type::terminal);
  run_until(io, [&] { return ended; });
  EXPECT_TRUE(ended);
}

// A test's shorter sampler interval places the first roll-over between two samples.
TEST(ProcessTasksTest, TheFirstActivityRollOverComesWhenAsked) {
  asio::io_context io;
  auto history = std::make_shared<ActivityHistory>();
  history->transfers.add(1);
  asio::cancellation_signal cancel;
  bool ended = false;
  // The last argument is the wait before the first roll-over, the one before it the period. If the
  // first wait used the hour, run_until would give up after five seconds and the next check would
  // fail.
  asio::co_spawn(
      io, roll_activity_minutes(history, 1h, 50ms),
      asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr) { ended = true; }));
  run_until(io, [&] { return !history->transfers.minutes().empty(); });
  EXPECT_EQ(history->transfers.last_minute(), 1u);
  // Then a whole period passes before the next one.
  io.run_for(200ms);
  // 200 ms is four times the short first wait, so reusing that wait as the period would have added
  // more entries.
  EXPECT_EQ(history->transfers.minutes().size(), 1u);
  cancel.emit(asio::cancellation_type::terminal);
  run_until(io, [&] { return ended; });
  EXPECT_TRUE(ended);
}

// One way a worker can end, with the result the watcher should return and the diagnostic lines it
// should write.
struct WorkerEndCase {
  std::optional<ProcessMetricsEnd> reported; // none: the worker ended without reporting
  ProcessMetricsEnd expected;
  std::vector<std::string> lines;
};

TEST(ProcessTasksTest, ProcessMetricsWorkerEndIsReportedOnlyWhenItFailed) {
  const std::vector<WorkerEndCase> cases{
      {ProcessMetricsEnd{}, ProcessMetricsEnd{}, {}},
      {ProcessMetricsEnd(std::unexpected(ProcessMetricsError::MetricDatabaseBusy)),
       std::unexpected(ProcessMetricsError::MetricDatabaseBusy),
       {"process metrics worker stopped: metric database is busy\n"}},
      {std::nullopt,
       std::unexpected(ProcessMetricsError::TaskFailed),
       {"process metrics worker stopped: process metrics task failed\n"}},
  };
  for (const WorkerEndCase& c : cases) {
    std::vector<std::string> lines;
    // Collects the diagnostic lines of this case only; it is in place before the watcher runs and
    // goes away with the loop pass.
    ScopedDiagnosticSink capture([&](std::string_view line) { lines.emplace_back(line); });
    asio::io_context io;
    auto [sender, receiver] = make_one_shot<ProcessMetricsEnd>(io.get_executor());
    if (c.reported) {
      sender.send(*c.reported);
    } else {
      // The moved-to local is destroyed at the end of this branch, which closes the channel with
      // no value in it. The watcher has to turn that into TaskFailed instead of waiting forever.
      auto dropped = std::move(sender); // the worker died without a word
    }
    const ProcessMetricsEnd end =
        testing::run_coro(io, [&] { return watch_process_metrics_worker(std::move(receiver)); });
    EXPECT_EQ(end, c.expected);
    EXPECT_EQ(lines, c.lines);
  }
}

} // namespace
} // namespace kestrum
