/*
 * Backs the share runtime's clock with the steady clock and one Asio timer per sleep, so changes
 * to the wall clock move no deadline.
 */
#include "shares/runtime/share_clock.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kestrum {
namespace {

class SteadyShareClock final : public ShareClock {
public:
  [[nodiscard]] time_point now() const override { return std::chrono::steady_clock::now(); }
  boost::asio::awaitable<void> sleep_until(time_point deadline) override {
    // The timer lives in this coroutine's frame, so concurrent sleeps share nothing; a deadline
    // already past ends the wait without delay.
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
};

} // namespace

std::shared_ptr<ShareClock> steady_share_clock() {
  return std::make_shared<SteadyShareClock>();
}

} // namespace kestrum
