#pragma once

// WakeBell: the wake-up of a task that waits on several sources at once (a queue, the
// ends of its child tasks, a stop flag) and then looks at each of them in a fixed order
// without waiting.
//
// ring() never waits and never fails; rings made while nobody waits are kept as one
// pending wake-up, so a ring made between the owner's last look and its wait() is never
// lost. wait() completes at once when a ring is pending. A wake-up may be spurious: the
// owner always looks at its sources again. Thread-safe; one task waits on a bell.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

namespace kestrum {

class WakeBell {
public:
  explicit WakeBell(boost::asio::any_io_executor executor) : channel_(std::move(executor), 1) {}
  WakeBell(const WakeBell&) = delete;
  WakeBell& operator=(const WakeBell&) = delete;

  void ring() { (void)channel_.try_send(boost::system::error_code{}); }

  // Waits for a ring (taking it). A cancelled wait throws operation_aborted, like any
  // awaited Asio operation.
  boost::asio::awaitable<void> wait() {
    auto [error] =
        co_await channel_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (error) {
      throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
  }

private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
};

} // namespace kestrum
