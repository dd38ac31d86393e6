/*
 * Runs named tasks in a group and checks how shutdown ends them: it cancels what is running, waits
 * up to a deadline and reports whether everything ended in time. Two helper coroutines give the
 * extremes, one deaf to cancellation and one that lets the resulting exception escape. Diagnostic
 * lines are captured to tell a real failure from a cancellation.
 */
#include "async/task_group.hpp"

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "core/diagnostic_line.hpp"
#include "server/support/async_test_support.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<void> ignore_cancellation(std::chrono::milliseconds how_long) {
  // With cancellation disabled for this coroutine, a cancel request does not reach the timer and
  // the full duration passes.
  co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
  asio::steady_timer timer(co_await asio::this_coro::executor, how_long);
  (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> throw_on_cancellation() {
  asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
  co_await timer.async_wait(asio::use_awaitable); // throws operation_aborted
}

TEST(TaskGroup, ShutdownCancelsEveryTaskAndRefusesNewOnes) {
  asio::io_context io;
  TaskGroup group(io.get_executor());
  std::atomic<int> ended{0};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(group.spawn("sleeper", [&](auto) { return testing::sleep_then_count_end(ended); }));
  }
  // Starts the tasks without blocking on their timers, so shutdown meets tasks that are already
  // under way.
  io.poll();
  EXPECT_EQ(group.running(), 3u);
  EXPECT_TRUE(testing::run_coro(io, [&] { return group.shutdown(5s); }));
  EXPECT_EQ(ended.load(), 3);
  EXPECT_EQ(group.running(), 0u);
  EXPECT_FALSE(group.spawn("late", [&](auto) { return testing::sleep_then_count_end(ended); }));
}

TEST(TaskGroup, ShutdownGivesUpAtTheDeadline) {
  asio::io_context io;
  TaskGroup group(io.get_executor());
  ASSERT_TRUE(group.spawn("stubborn", [](auto) { return ignore_cancellation(300ms); }));
  io.poll();
  // The task needs 300ms and cannot be cut short, so a 20ms deadline passes first and the result
  // is false.
  EXPECT_FALSE(testing::run_coro(io, [&] { return group.shutdown(20ms); }));
}

TEST(TaskGroup, EscapingExceptionIsLoggedOnceButCancellationIsNot) {
  std::vector<std::string> lines;
  ScopedDiagnosticSink capture([&](std::string_view line) { lines.emplace_back(line); });
  asio::io_context io;
  TaskGroup group(io.get_executor());
  ASSERT_TRUE(group.spawn("broken", [](auto) -> asio::awaitable<void> {
    throw std::logic_error("invariant");
    // Never reached, but it makes the lambda a coroutine, so the exception leaves the running task
    // and not the call that creates it.
    co_return;
  }));
  ASSERT_TRUE(group.spawn("cancelled", [](auto) { return throw_on_cancellation(); }));
  io.poll();
  EXPECT_TRUE(testing::run_coro(io, [&] { return group.shutdown(5s); }));
  EXPECT_EQ(group.running(), 0u);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "KESTRUM_TASK_FAILED task=broken error=invariant\n");
}

} // namespace
} // namespace kestrum
