#include "startup/serve_runtime.hpp"

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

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
  std::vector<std::string> lines;
  ScopedDiagnosticSink sink([&](std::string_view line) { lines.emplace_back(line); });
  auto runtime = ServeRuntime::start(0); // at least one worker
  ASSERT_TRUE(runtime);
  EXPECT_EQ((*runtime)->worker_count(), 1u);
  auto body = []() -> boost::asio::awaitable<int> {
    co_await boost::asio::this_coro::executor;
    throw std::logic_error("broken");
  };
  EXPECT_EQ((*runtime)->block_on(body()), 1);
  EXPECT_EQ(lines, std::vector<std::string>{"KESTRUM_TASK_FAILED task=serve error=broken\n"});
}

TEST(ServeRuntime, AvailableParallelism) {
  const auto count = available_parallelism();
  ASSERT_TRUE(count);
  EXPECT_GE(*count, 1u);
}

} // namespace
} // namespace kestrum
