/*
 * Follows a spawned task through its handle, which can be polled with outcome, awaited with join
 * or cancelled. An outcome holds either the task's value or a TaskFailure, whose flag separates a
 * cancellation from an exception that carries its message. The outcome stays with the handle, so
 * joining twice, giving up a join or cancelling late does not alter it.
 */
#include "async/task_handle.hpp"

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "async/race.hpp"
#include "core/diagnostic_line.hpp"
#include "server/support/async_test_support.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace kestrum::race_operators;

asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<int> value_after(std::chrono::milliseconds duration, int value) {
  co_await sleep_for(duration);
  co_return value;
}

asio::awaitable<int> throws_after_a_while() {
  co_await sleep_for(1ms);
  throw std::runtime_error("boom");
}

TEST(TaskHandle, OutcomesOfAValueACancellationAndAFailure) {
  std::vector<std::string> lines;
  const ScopedDiagnosticSink sink([&](std::string_view line) { lines.emplace_back(line); });
  asio::io_context io;
  const auto value = spawn_task(io.get_executor(), "value", value_after(1ms, 7));
  const auto sleeper = spawn_task(io.get_executor(), "sleeper", value_after(1h, 1));
  const auto failing = spawn_task(io.get_executor(), "failing", throws_after_a_while());
  // Nothing has run the context yet, so even the shortest task has no outcome.
  EXPECT_FALSE(value.outcome().has_value());
  // Cancelled before the loop runs; without this the join below would wait an hour.
  sleeper.cancel();
  testing::run_coro(io, [&]() -> asio::awaitable<void> {
    EXPECT_EQ(co_await value.join(), TaskOutcome<int>(7));
    EXPECT_EQ(co_await value.join(), TaskOutcome<int>(7)) << "a second join";
    // (Expected values with strings stay out of the co_await expressions: g++ 12 copies
    // such temporaries there byte for byte.)
    const TaskOutcome<int> cancelled = std::unexpected(TaskFailure{true, ""});
    // The flag is false for an exception of the task's own, and the text is what the exception
    // says.
    const TaskOutcome<int> failed = std::unexpected(TaskFailure{false, "boom"});
    const auto slept = co_await sleeper.join();
    EXPECT_EQ(slept, cancelled);
    const auto threw = co_await failing.join();
    EXPECT_EQ(threw, failed);
  });
  EXPECT_EQ(value.outcome().value(), TaskOutcome<int>(7));
  // Only the failure is a broken invariant worth a line; the cancellation is a normal end.
  EXPECT_EQ(lines, std::vector<std::string>{"KESTRUM_TASK_FAILED task=failing error=boom\n"});
  EXPECT_EQ(error_text(TaskFailure{true, ""}), "task was cancelled");
  EXPECT_EQ(error_text(TaskFailure{false, "boom"}), "boom");
}

TEST(TaskHandle, ACancelledJoinLosesNothing) {
  asio::io_context io;
  // Far longer than the race below, so a loaded machine cannot let the task win it.
  const auto task = spawn_task(io.get_executor(), "late", value_after(1s, 5));
  testing::run_coro(io, [&]() -> asio::awaitable<void> {
    // The sleep wins after 1ms, and the race then cancels the losing join. That must end only the
    // waiting, not the task.
    const auto first = co_await (task.join() || sleep_for(1ms));
    // Index 1 is the right operand, the sleep.
    EXPECT_EQ(first.index(), 1u);
    // The task is still running, so this second join waits out the rest of its second and gets 5.
    EXPECT_EQ(co_await task.join(), TaskOutcome<int>(5));
  });
}

TEST(TaskHandle, CancellingAnEndedTaskChangesNothing) {
  asio::io_context io;
  const auto task = spawn_task(io.get_executor(), "done", value_after(0ms, 3));
  testing::run_coro(io, [&]() -> asio::awaitable<void> { (void)co_await task.join(); });
  task.cancel();
  // A context that stopped returns from run at once until it is restarted, so anything the late
  // cancel had queued would otherwise stay unrun and the check below would prove less.
  io.restart();
  io.run();
  EXPECT_EQ(task.outcome().value(), TaskOutcome<int>(3));
}

} // namespace
} // namespace kestrum
