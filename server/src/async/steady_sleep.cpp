/*
 * Both sleeps put a timer on the awaiting coroutine's own executor and share one wait, which
 * discards the error code.
 */
#include "async/steady_sleep.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kestrum {
namespace {

boost::asio::awaitable<void> wait_out(boost::asio::steady_timer& timer) {
  boost::system::error_code ignored;
  // redirect_error stores the result in the local, so an aborted wait returns here instead of
  // throwing operation_aborted.
  co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
}

} // namespace

boost::asio::awaitable<void> steady_sleep_for(std::chrono::steady_clock::duration length) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, length);
  co_await wait_out(timer);
}

boost::asio::awaitable<void> steady_sleep_until(std::chrono::steady_clock::time_point when) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, when);
  co_await wait_out(timer);
}

} // namespace kestrum
