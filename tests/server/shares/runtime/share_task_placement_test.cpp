// Where a share task spawned for a session's own query runs: on the event loop of the
// thread that spawns it (the requester's loop), so that concurrent queries spread over the
// loops; from a thread without a loop, on the runtime's executor as every share task. Both
// stay in the runtime's task group.

#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "async/event_loop.hpp"
#include "server/support/share_runtime_fixture.hpp"
#include "shares/runtime/share_services.hpp"

namespace kestrum {
namespace {

using namespace std::chrono_literals;

TEST(ShareTaskPlacement, AQueryTaskRunsOnTheLoopThatSpawnsItElseOnTheRuntimesExecutor) {
  testing::ShareRuntimeFixture fx;
  EventLoop loop(0);
  ASSERT_TRUE(loop.start().has_value());

  std::promise<std::thread::id> loop_thread;
  std::promise<std::thread::id> task_thread;
  boost::asio::post(loop.executor(), [&] {
    loop_thread.set_value(std::this_thread::get_id());
    const bool started = spawn_share_task_on_calling_loop(
        fx.runtime(), "share-query",
        [&](boost::asio::any_io_executor) -> boost::asio::awaitable<void> {
          task_thread.set_value(std::this_thread::get_id());
          co_return;
        });
    EXPECT_TRUE(started);
  });
  auto ran = task_thread.get_future();
  ASSERT_EQ(ran.wait_for(10s), std::future_status::ready) << "the task ran nowhere";
  EXPECT_EQ(ran.get(), loop_thread.get_future().get());

  // This thread runs no loop: the task waits for the runtime's executor.
  bool ran_here = false;
  ASSERT_TRUE(spawn_share_task_on_calling_loop(
      fx.runtime(), "share-query", [&](boost::asio::any_io_executor) -> boost::asio::awaitable<void> {
        ran_here = true;
        co_return;
      }));
  EXPECT_FALSE(ran_here);
  fx.drive_until([&] { return ran_here; });
  EXPECT_TRUE(ran_here);
  loop.stop();
}

} // namespace
} // namespace kestrum
