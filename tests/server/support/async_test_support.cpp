/*
 * Drives coroutines on a caller's io_context from ordinary test code. Both runners catch the
 * coroutine's exception in the completion handler and rethrow it only after the loop has ended, so
 * it surfaces in the caller and not inside a handler.
 */
#include "server/support/async_test_support.hpp"

#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kestrum::testing {

void run_until_done(boost::asio::io_context& io, boost::asio::awaitable<void> work) {
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(work), [&](std::exception_ptr e) { failure = e; });
  io.run();
  // Once run() is out of work the context counts as stopped, and a later run would return at once.
  // This comes before the rethrow so that a failed run leaves it usable too.
  io.restart();
  if (failure) {
    std::rethrow_exception(failure);
  }
}

void run_until_this_done(boost::asio::io_context& io, boost::asio::awaitable<void> work) {
  std::exception_ptr failure;
  // Other tasks can keep run() from returning, so the end is read from this flag.
  bool done = false;
  boost::asio::co_spawn(io, std::move(work), [&](std::exception_ptr e) {
    failure = e;
    done = true;
  });
  while (!done) {
    if (io.run_one() == 0) {
      io.restart(); // ran out of work (the task ended): the next step posts more
    }
  }
  if (failure) {
    std::rethrow_exception(failure);
  }
}

boost::asio::awaitable<void> sleep_then_count_end(std::atomic<int>& ended) {
  // as_tuple turns a cancelled wait into a returned error. Without it the wait would throw and the
  // count below would be skipped.
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
  (void)co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  ++ended;
}

boost::asio::awaitable<void> pause_for(std::chrono::milliseconds span) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, span);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

} // namespace kestrum::testing
