/*
 * Drives a WatchValue and one subscription on an io_context run by the test's own thread. Changes
 * made before a wait fold into one wake-up that shows the latest value; a wait under way ends with
 * true on a set and with false when the watch is destroyed.
 */
#include "async/watch_value.hpp"

#include <optional>

#include <gtest/gtest.h>

#include "server/support/async_test_support.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;

TEST(WatchValue, SubscriberSeesTheLatestValueAfterSeveralChanges) {
  asio::io_context io;
  WatchValue<int> watch(1);
  auto sub = watch.subscribe(io.get_executor());
  watch.set(2);
  watch.set(3);
  EXPECT_TRUE(testing::run_coro(io, [&sub] { return sub.changed(); }));
  EXPECT_EQ(sub.current(), 3);
  EXPECT_EQ(watch.get(), 3);
}

TEST(WatchValue, WaiterWakesOnSetAndOnDestruction) {
  asio::io_context io;
  std::optional<WatchValue<bool>> watch(std::in_place, false);
  auto sub = watch->subscribe(io.get_executor());
  std::optional<bool> first;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { first = co_await sub.changed(); },
                 asio::detached);
  io.poll();
  EXPECT_FALSE(first.has_value()) << "no change yet";
  watch->set(true);
  io.run();
  EXPECT_EQ(first, true);
  EXPECT_TRUE(sub.current());

  // run() left the context stopped when its work ran out, and a stopped context runs nothing until
  // restart(), so the second wait would not start.
  io.restart();
  std::optional<bool> second;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { second = co_await sub.changed(); },
                 asio::detached);
  io.poll();
  watch.reset();
  io.run();
  EXPECT_EQ(second, false) << "a destroyed watch ends the wait";
}

} // namespace
} // namespace kestrum
