#include "async/task_set.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "core/diagnostic_line.hpp"
#include "server/support/async_test_support.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<void> throw_when_aborted() {
  asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
  co_await timer.async_wait(asio::use_awaitable); // throws operation_aborted
}

asio::awaitable<void> end_without_waiting(std::atomic<int>& ended) {
  ++ended;
  co_return;
}

asio::awaitable<void> fail_at_once_with(std::string what) {
  throw std::runtime_error(what);
  co_return;
}

// Tasks end in any order, some before others start: every running task is reached by
// the abort, none that ended is, and each end is counted once with its kind.
TEST(TaskSet, AbortReachesExactlyTheRunningTasksAndEveryEndIsCountedOnce) {
  std::vector<std::string> lines;
  ScopedDiagnosticSink capture([&](std::string_view line) { lines.emplace_back(line); });
  asio::io_context io;
  TaskSet set(io.get_executor());
  std::atomic<int> ended{0};
  // Sleepers between quick tasks, so the running list loses entries at its head, middle
  // and tail.
  for (int i = 0; i < 9; ++i) {
    if (i % 3 == 1) {
      set.spawn("sleeper", testing::sleep_then_count_end(ended));
    } else {
      set.spawn_on(asio::make_strand(io), "quick", end_without_waiting(ended));
    }
  }
  set.spawn("cancelled", throw_when_aborted());
  io.poll();
  EXPECT_EQ(ended.load(), 6);
  EXPECT_EQ(set.size(), 10u);
  std::vector<TaskEnd> ends;
  while (auto end = set.try_reap()) {
    ends.push_back(*end);
  }
  EXPECT_EQ(ends, std::vector<TaskEnd>(6, TaskEnd::Normal));
  EXPECT_EQ(set.size(), 4u);

  set.abort_all();
  io.poll();
  EXPECT_EQ(ended.load(), 9);
  ends.clear();
  while (auto end = set.try_reap()) {
    ends.push_back(*end);
  }
  ASSERT_EQ(ends.size(), 4u);
  EXPECT_EQ(std::count(ends.begin(), ends.end(), TaskEnd::Normal), 3);
  EXPECT_EQ(std::count(ends.begin(), ends.end(), TaskEnd::Cancelled), 1);
  EXPECT_TRUE(set.empty());
  // A second abort finds nothing running.
  set.abort_all();
  io.poll();
  EXPECT_FALSE(set.try_reap());
  EXPECT_TRUE(lines.empty());
}

TEST(TaskSet, AFailedTaskIsNamedOnceAndReportedAsPanicked) {
  std::vector<std::string> lines;
  ScopedDiagnosticSink capture([&](std::string_view line) { lines.emplace_back(line); });
  asio::io_context io;
  TaskSet set(io.get_executor());
  set.spawn("open-nap-connection", fail_at_once_with("broken"));
  std::atomic<int> ended{0};
  set.spawn("sleeper", testing::sleep_then_count_end(ended));
  io.poll();
  EXPECT_EQ(set.reap_finished(), TaskEnd::Panicked);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "KESTRUM_TASK_FAILED task=open-nap-connection error=broken\n");
  EXPECT_EQ(set.size(), 1u);
}

// Dropping the set cancels what still runs; the tasks finish afterwards on their own,
// and so does a task whose loop is destroyed before it ever ends.
TEST(TaskSet, TasksOutliveTheSetAndTheirLoop) {
  std::atomic<int> ended{0};
  {
    asio::io_context io;
    {
      TaskSet set(io.get_executor());
      set.spawn("sleeper", testing::sleep_then_count_end(ended));
      set.spawn("sleeper", testing::sleep_then_count_end(ended));
      io.poll();
    }
    io.poll();
    EXPECT_EQ(ended.load(), 2);
  }
  auto io = std::make_unique<asio::io_context>();
  TaskSet set(io->get_executor());
  set.spawn("sleeper", testing::sleep_then_count_end(ended));
  io->poll();
  io.reset();
  EXPECT_EQ(set.size(), 1u);
  set.abort_all(); // the destroyed task's record left the list with it
  EXPECT_FALSE(set.try_reap());
}

} // namespace
} // namespace kestrum
