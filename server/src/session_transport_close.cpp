#include "session_transport_close.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "session_close.hpp"

namespace kestrum {
namespace {

namespace asio = boost::asio;

void close_now(asio::ip::tcp::socket& stream) {
  boost::system::error_code ignored;
  stream.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  stream.close(ignored);
}

asio::awaitable<void> linger_then_close(asio::ip::tcp::socket stream,
                                        std::shared_ptr<WatchValue<bool>> shutdown,
                                        std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, limit);
  auto elapsed = [&timer]() -> asio::awaitable<void> {
    co_await timer.async_wait(asio::use_awaitable);
  };
  if (shutdown) {
    auto subscription = shutdown->subscribe(executor);
    if (!shutdown->get()) {
      auto changed = [&subscription]() -> asio::awaitable<void> {
        (void)co_await subscription.changed();
      };
      (void)co_await (changed() || elapsed());
    }
  } else {
    co_await elapsed();
  }
  close_now(stream);
}

} // namespace

void finish_plain_session_transport(asio::ip::tcp::socket stream, const SessionError& end,
                                    std::shared_ptr<WatchValue<bool>> shutdown,
                                    std::chrono::milliseconds linger_limit) {
  if (!lingers_after_end(end) || (shutdown && shutdown->get())) {
    close_now(stream);
    return;
  }
  const auto executor = stream.get_executor();
  asio::co_spawn(executor, linger_then_close(std::move(stream), std::move(shutdown), linger_limit),
                 asio::detached);
}

} // namespace kestrum
