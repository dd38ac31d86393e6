/*
 * Exercises a bounded queue whose senders can be copied and whose single receiver awaits items one
 * by one. Closing follows ownership: the queue closes when its last sender is destroyed, and items
 * already queued are still delivered before nullopt. Sending never waits; it returns false when
 * the queue is full or the receiver is gone.
 */
#include "async/reply_queue.hpp"

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "server/support/async_test_support.hpp"

namespace kestrum {
namespace {

TEST(ReplyQueue, ClosesWithItsLastSenderAfterTheQueuedItems) {
  boost::asio::io_context io;
  auto queue = make_reply_queue<std::string>(io.get_executor(), 2);
  ReplySender<std::string> sender = std::move(queue.first);
  ReplyReceiver<std::string> receiver = std::move(queue.second);
  std::optional<ReplySender<std::string>> copy(sender);
  EXPECT_TRUE(sender.try_send("a"));
  EXPECT_TRUE(copy->try_send("b"));
  EXPECT_FALSE(sender.try_send("c")) << "full";
  {
    auto dropped = std::move(sender);
  }
  EXPECT_FALSE(receiver.closed()) << "a copy is still alive";
  copy.reset();
  EXPECT_TRUE(receiver.closed());
  std::vector<std::optional<std::string>> got;
  testing::run_coro(io, [&]() -> boost::asio::awaitable<void> {
    // One call more than there are items: the third finds the queue empty and closed, so it
    // returns nullopt instead of waiting.
    for (int i = 0; i < 3; ++i) {
      got.push_back(co_await receiver.next());
    }
  });
  EXPECT_EQ(got, (std::vector<std::optional<std::string>>{"a", "b", std::nullopt}));
}

TEST(ReplyQueue, AWaitingReceiverWakesForAnItemAndForTheClose) {
  boost::asio::io_context io;
  auto queue = make_reply_queue<int>(io.get_executor(), 1);
  std::optional<ReplySender<int>> held(std::move(queue.first));
  ReplyReceiver<int> receiver = std::move(queue.second);
  std::vector<std::optional<int>> got;
  boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
    for (int i = 0; i < 2; ++i) {
      got.push_back(co_await receiver.next());
    }
  }, boost::asio::detached);
  (void)io.run_one(); // the receiver starts and waits
  ASSERT_TRUE(got.empty());
  EXPECT_TRUE(held->try_send(7));
  // Posted rather than called here, so the last sender goes while the loop runs and the close has
  // to end the receiver's second wait.
  boost::asio::post(io, [&held] { held.reset(); });
  io.run();
  EXPECT_EQ(got, (std::vector<std::optional<int>>{7, std::nullopt}));
}

TEST(ReplyQueue, RefusesItemsOnceTheReceiverIsGone) {
  boost::asio::io_context io;
  auto queue = make_reply_queue<int>(io.get_executor(), 4);
  ReplySender<int> sender = std::move(queue.first);
  {
    auto receiver = std::move(queue.second);
  }
  EXPECT_FALSE(sender.try_send(1));
}

} // namespace
} // namespace kestrum
