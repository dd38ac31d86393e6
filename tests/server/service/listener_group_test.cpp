// Stopping a listener group: tasks that end on the stop signal, a task that ignores it
// and is cancelled once the limit has passed, and a task already ended.

#include "service/listener_group.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include "server/support/async_test_support.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::run_coro;

// Ends once the stop watch holds true.
asio::awaitable<void> obedient_accept_task(std::shared_ptr<WatchValue<bool>> stop,
                                           std::vector<std::string>* ended, std::string name) {
  auto subscription = stop->subscribe(co_await asio::this_coro::executor);
  while (!subscription.current()) {
    const bool changed = co_await subscription.changed();
    if (!changed) {
      break;
    }
  }
  ended->push_back(name);
}

// Never looks at the stop watch; only a cancellation ends it.
asio::awaitable<void> stuck_accept_task() {
  asio::steady_timer forever(co_await asio::this_coro::executor,
                             asio::steady_timer::time_point::max());
  co_await forever.async_wait(asio::use_awaitable);
}

asio::awaitable<void> finished_accept_task() { co_return; }

TEST(ListenerGroupTest, StopEndsEveryTaskAndCancelsOnlyTheStuckOne) {
  asio::io_context io;
  std::vector<std::string> ended;
  ListenerGroup<std::string> group{"config"};
  group.tasks.push_back(spawn_task(io.get_executor(), "first",
                                   obedient_accept_task(group.stop, &ended, "first")));
  group.tasks.push_back(spawn_task(io.get_executor(), "stuck", stuck_accept_task()));
  group.tasks.push_back(spawn_task(io.get_executor(), "done", finished_accept_task()));
  group.tasks.push_back(spawn_task(io.get_executor(), "last",
                                   obedient_accept_task(group.stop, &ended, "last")));
  const std::vector<TaskHandle<void>> handles = group.tasks;
  io.poll();
  ASSERT_TRUE(handles[2].outcome().has_value());

  run_coro(io, [&] { return stop_listener_group(std::move(group), 20ms); });

  EXPECT_EQ(ended, (std::vector<std::string>{"first", "last"}));
  ASSERT_TRUE(handles[1].outcome().has_value());
  EXPECT_FALSE(handles[1].outcome()->has_value());
  EXPECT_TRUE(handles[1].outcome()->error().cancelled);
  for (std::size_t i : {0u, 2u, 3u}) {
    ASSERT_TRUE(handles[i].outcome().has_value());
    EXPECT_TRUE(handles[i].outcome()->has_value()) << i;
  }
}

TEST(ListenerGroupTest, AGroupThatEndsInTimeIsNeverCancelled) {
  asio::io_context io;
  std::vector<std::string> ended;
  ListenerGroup<int> group{7};
  for (const char* name : {"a", "b", "c"}) {
    group.tasks.push_back(
        spawn_task(io.get_executor(), name, obedient_accept_task(group.stop, &ended, name)));
  }
  const std::vector<TaskHandle<void>> handles = group.tasks;
  run_coro(io, [&] { return stop_listener_group(std::move(group)); });
  EXPECT_EQ(ended.size(), 3u);
  for (const TaskHandle<void>& handle : handles) {
    ASSERT_TRUE(handle.outcome().has_value());
    EXPECT_TRUE(handle.outcome()->has_value());
  }
}

} // namespace
} // namespace kestrum
