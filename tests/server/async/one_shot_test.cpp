/*
 * Checks a channel that carries one value from a sender to an awaiting receiver: a value sent on
 * another thread arrives, and a sender destroyed unused ends the wait with nullopt.
 */
#include "async/one_shot.hpp"

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "server/support/async_test_support.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;

TEST(OneShot, DeliversAValueSentFromAnotherThread) {
  asio::io_context io;
  auto [tx, rx] = make_one_shot<std::string>(io.get_executor());
  std::thread sender([sent = std::move(tx)]() mutable { EXPECT_TRUE(sent.send("reply")); });
  auto got = testing::run_coro(io, [&rx] { return rx.wait(); });
  sender.join();
  EXPECT_EQ(got, "reply");
}

TEST(OneShot, DroppedSenderGivesNoneAndSecondSendIsRefused) {
  asio::io_context io;
  auto [tx, rx] = make_one_shot<int>(io.get_executor());
  { auto gone = std::move(tx); }
  EXPECT_EQ(testing::run_coro(io, [&rx] { return rx.wait(); }), std::nullopt);

  auto [tx2, rx2] = make_one_shot<int>(io.get_executor());
  // Both sends come before the wait, so the queue of one must keep 1 and refuse 2.
  EXPECT_TRUE(tx2.send(1));
  EXPECT_FALSE(tx2.send(2));
  EXPECT_EQ(testing::run_coro(io, [&rx2] { return rx2.wait(); }), 1);
}

} // namespace
} // namespace kestrum
