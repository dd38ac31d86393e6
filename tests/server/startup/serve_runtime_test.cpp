/*
 * Checks the runtime that carries the server: a set of event loops with one thread each, plus a
 * pool for blocking work. The calling thread hands a coroutine to block_on and waits for its
 * integer result, while the coroutine runs on a worker. The loops go on after block_on returns,
 * and shutdown is what stops them and destroys the tasks still waiting there. The tests compare
 * thread ids and count destroyed frames to see this from outside.
 */
#include "startup/serve_runtime.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include "async/wake_bell.hpp"
#include "core/diagnostic_line.hpp"

namespace kestrum {
namespace {

TEST(ServeRuntime, RunsTheBodyOnItsWorkersAndPool) {
  auto runtime = ServeRuntime::start(3);
  ASSERT_TRUE(runtime);
  EXPECT_EQ((*runtime)->worker_count(), 3u);
  const auto main_thread = std::this_thread::get_id();
  std::thread::id body_thread;
  std::thread::id pool_thread;
  // The coroutine reads its captures through this closure object, so the closure is a named local
  // that lives until block_on has returned.
  auto body = [&]() -> boost::asio::awaitable<int> {
    body_thread = std::this_thread::get_id();
    pool_thread =
        co_await (*runtime)->blocking_pool().run([] { return std::this_thread::get_id(); });
    co_return 42;
  };
  EXPECT_EQ((*runtime)->block_on(body()), 42);
  EXPECT_NE(body_thread, main_thread);
  EXPECT_NE(pool_thread, main_thread);
  EXPECT_NE(pool_thread, body_thread);
  (*runtime)->shutdown();
  (*runtime)->shutdown(); // idempotent
}

TEST(ServeRuntime, AnEscapingExceptionIsLoggedAndEndsWithOne) {
  // Declared before the sink, which writes to it by reference, and so destroyed after it.
  std::vector<std::string> lines;
  ScopedDiagnosticSink sink([&](std::string_view line) { lines.emplace_back(line); });
  auto runtime = ServeRuntime::start(0); // at least one worker
  ASSERT_TRUE(runtime);
  EXPECT_EQ((*runtime)->worker_count(), 1u);
  auto body = []() -> boost::asio::awaitable<int> {
    // This co_await makes the lambda a coroutine. Without it the exception would leave body()
    // itself, before block_on had anything to run.
    co_await boost::asio::this_coro::executor;
    throw std::logic_error("broken");
  };
  EXPECT_EQ((*runtime)->block_on(body()), 1);
  EXPECT_EQ(lines, std::vector<std::string>{"KESTRUM_TASK_FAILED task=serve error=broken\n"});
}

// A task of loop 1 that waits on its bell; the counter goes up when its frame goes.
boost::asio::awaitable<void> wait_for_ring(std::shared_ptr<WakeBell> bell,
                                           std::shared_ptr<std::atomic<int>> gone) {
  // The destructor runs however the frame ends, by finishing or by being destroyed while
  // suspended, so the count shows that the frame is gone but not why. The failure after the wait
  // tells the two apart.
  struct Gone {
    std::shared_ptr<std::atomic<int>> count;
    ~Gone() { count->fetch_add(1); }
  } const guard{std::move(gone)};
  co_await bell->wait();
  ADD_FAILURE() << "a wake-up queued for a stopped loop ran";
}

TEST(ServeRuntime, EachLoopHasItsThreadAndShutdownDropsWorkQueuedForALoop) {
  using namespace std::chrono_literals;
  auto runtime = ServeRuntime::start(3);
  ASSERT_TRUE(runtime);
  const auto loops = (*runtime)->loop_executors();
  ASSERT_EQ(loops.size(), 3u);
  auto gone = std::make_shared<std::atomic<int>>(0);
  auto loop_busy = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::thread::id> threads;
  auto body = [&]() -> boost::asio::awaitable<int> {
    // The loops are asked one after another, so threads[i] is the thread of loops[i].
    for (const auto& loop : loops) {
      auto thread_of_loop = []() -> boost::asio::awaitable<std::thread::id> {
        co_return std::this_thread::get_id();
      };
      threads.push_back(
          co_await boost::asio::co_spawn(loop, thread_of_loop(), boost::asio::use_awaitable));
    }
    // A waiting task on loop 1, then loop 1 kept busy until the runtime stops it, so
    // the ring from loop 0 stays queued for it.
    auto bell = std::make_shared<WakeBell>(loops[1]);
    boost::asio::co_spawn(loops[1], wait_for_ring(bell, gone), boost::asio::detached);
    // Queued after the waiting task, so that task can reach its bell before this handler takes the
    // loop's only thread. It gives the thread back only once the context is stopped.
    boost::asio::post(loops[1], [loop_busy, &context = boost::asio::query(
                                                loops[1], boost::asio::execution::context)] {
      loop_busy->store(true);
      auto& io = static_cast<boost::asio::io_context&>(context);
      while (!io.stopped()) {
        std::this_thread::sleep_for(1ms);
      }
    });
    // Ringing before loop 1 is held could let it run the wake-up. The timer waits without blocking
    // the loop this body runs on.
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
    while (!loop_busy->load()) {
      pause.expires_after(1ms);
      co_await pause.async_wait(boost::asio::use_awaitable);
    }
    bell->ring();
    co_return 7;
  };
  EXPECT_EQ((*runtime)->block_on(body()), 7);
  ASSERT_EQ(threads.size(), 3u);
  EXPECT_NE(threads[0], threads[1]);
  EXPECT_NE(threads[1], threads[2]);
  EXPECT_NE(threads[0], threads[2]);
  // Loop 1 is still held by the spinning handler here, so the waiting frame must still exist.
  EXPECT_EQ(gone->load(), 0);
  (*runtime)->shutdown();
  EXPECT_EQ(gone->load(), 1) << "the task whose wake-up was queued is destroyed, not run";
}

// The number depends on the machine, so only its lower bound can be checked.
TEST(ServeRuntime, AvailableParallelism) {
  const auto count = available_parallelism();
  ASSERT_TRUE(count);
  EXPECT_GE(*count, 1u);
}

} // namespace
} // namespace kestrum
