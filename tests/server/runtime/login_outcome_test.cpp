/*
 * Checks how the two ends of a login's outcome channel notice each other going away. The watch is
 * taken from the sender but reports on the receiver: it closes when the receiver is destroyed, and
 * holding it does not keep the sending side alive. Each wait is raced against a timer, so a watch
 * that stays open ends the test step instead of hanging it.
 */
#include "runtime/login_outcome.hpp"

#include <chrono>
#include <optional>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "async/race.hpp"
#include "server/support/async_test_support.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;
using namespace kestrum::race_operators;
using namespace std::chrono_literals;

// Which of the watch's wait and a timer of `limit` ends first: 0 the watch, 1 the timer.
asio::awaitable<std::size_t> first_of(LoginConnectionWatch watch, std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto result = co_await (watch.wait_closed() || timer.async_wait(asio::use_awaitable));
  co_return result.index();
}

TEST(LoginConnectionWatch, ClosesWhenTheSessionDropsItsEnd) {
  asio::io_context io;
  LoginOutcomeChannel channel = LoginOutcomeChannel::create(io.get_executor());
  const LoginConnectionWatch watch = channel.sender.connection_watch();
  const LoginConnectionWatch second = watch;
  EXPECT_FALSE(watch.closed());
  // Still open: the timer wins.
  EXPECT_EQ(testing::run_coro(io, [&] { return first_of(watch, 10ms); }), 1U);

  // Two waiters, woken by the session going while they wait.
  std::optional<std::size_t> first;
  std::optional<std::size_t> other;
  // The waiters write their index through references, so both must finish before the checks below.
  // The 5 s limit is a backstop: a waiter that the close did not wake would report 1.
  asio::co_spawn(io, first_of(watch, 5s), [&](std::exception_ptr, std::size_t i) { first = i; });
  asio::co_spawn(io, first_of(second, 5s), [&](std::exception_ptr, std::size_t i) { other = i; });
  auto drop_later = [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 10ms);
    co_await timer.async_wait(asio::use_awaitable);
    // The local takes over the receiver and destroys it as the coroutine ends, which closes the
    // watch. The 10 ms delay before it lets both waiters start first.
    LoginOutcomeReceiver gone = std::move(channel.receiver);
  };
  testing::run_coro(io, drop_later);
  EXPECT_EQ(first, std::optional<std::size_t>(0));
  EXPECT_EQ(other, std::optional<std::size_t>(0));
  EXPECT_TRUE(watch.closed());
  // Once closed, a wait ends at once; sends fail.
  EXPECT_EQ(testing::run_coro(io, [&] { return first_of(watch, 5s); }), 0U);
  EXPECT_FALSE(channel.sender.try_send(RefusedLoginOutcome{}));
}

TEST(LoginConnectionWatch, IsNotASender) {
  asio::io_context io;
  LoginOutcomeChannel channel = LoginOutcomeChannel::create(io.get_executor());
  // If the watch counted as a sender, recv() below would go on waiting after the real sender is
  // gone. The watch stays open because the receiver still exists.
  const LoginConnectionWatch watch = channel.sender.connection_watch();
  { LoginOutcomeSender gone = std::move(channel.sender); }
  // The session reads "no answer" although the watch still exists.
  EXPECT_EQ(testing::run_coro(io, [&] { return channel.receiver.recv(); }), std::nullopt);
  EXPECT_FALSE(watch.closed());
}

TEST(LoginConnectionWatch, OfNoSessionNeverCloses) {
  asio::io_context io;
  // A default-made sender has no channel behind it, so there is no receiver whose end could close
  // the watch, and the timer wins with index 1.
  const LoginConnectionWatch none = LoginOutcomeSender{}.connection_watch();
  EXPECT_FALSE(none.closed());
  EXPECT_EQ(testing::run_coro(io, [&] { return first_of(none, 10ms); }), 1U);
}

} // namespace
} // namespace kestrum
