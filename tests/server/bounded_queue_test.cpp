#include "bounded_queue.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/async_test_support.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;

TEST(BoundedQueue, RefusesWhenFullAndDeliversInOrder) {
  asio::io_context io;
  BoundedQueue<std::string> queue(io.get_executor(), 2);
  EXPECT_TRUE(queue.try_push("a"));
  EXPECT_TRUE(queue.try_push("b"));
  EXPECT_FALSE(queue.try_push("c")) << "a full queue refuses instead of growing";
  auto got = testing::run_coro(io, [&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    out.push_back(*co_await queue.pop());
    out.push_back(*co_await queue.pop());
    co_return out;
  });
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(queue.try_push("d"));
  EXPECT_EQ(queue.try_pop(), "d");
  EXPECT_EQ(queue.try_pop(), std::nullopt);
}

TEST(BoundedQueue, CloseWakesAWaitingConsumerAndRefusesProducers) {
  asio::io_context io;
  BoundedQueue<int> queue(io.get_executor(), 4);
  std::optional<std::optional<int>> popped;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { popped = co_await queue.pop(); },
                 asio::detached);
  io.poll();
  EXPECT_FALSE(popped.has_value()) << "consumer is waiting";
  queue.close();
  io.run();
  ASSERT_TRUE(popped.has_value());
  EXPECT_EQ(*popped, std::nullopt);
  EXPECT_FALSE(queue.try_push(1));
  io.restart();
  EXPECT_FALSE(testing::run_coro(io, [&] { return queue.push(2); }));
}

TEST(BoundedQueue, PushWaitsForRoom) {
  asio::io_context io;
  BoundedQueue<int> queue(io.get_executor(), 1);
  ASSERT_TRUE(queue.try_push(1));
  bool pushed = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { pushed = co_await queue.push(2); },
                 asio::detached);
  io.poll();
  EXPECT_FALSE(pushed);
  EXPECT_EQ(queue.try_pop(), 1);
  io.run();
  EXPECT_TRUE(pushed);
  EXPECT_EQ(queue.try_pop(), 2);
}

} // namespace
} // namespace kestrum
