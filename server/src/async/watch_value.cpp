/*
 * Reads the flag through current(), which marks it seen, so a change made before changed() still
 * ends that wait.
 */
#include "async/watch_value.hpp"

#include <boost/asio/this_coro.hpp>

namespace kestrum {

boost::asio::awaitable<void> wait_until_true(std::shared_ptr<WatchValue<bool>> flag) {
  auto subscription = flag->subscribe(co_await boost::asio::this_coro::executor);
  while (!subscription.current()) {
    if (!co_await subscription.changed()) {
      co_return;
    }
  }
}

} // namespace kestrum
