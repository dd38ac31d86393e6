#pragma once

// WakeBell: the wake-up of a task that waits on several sources at once (a queue, the
// ends of its child tasks, a stop flag, a socket, a reply) and then looks at each of
// them in a fixed order without waiting.
//
// ring() never waits and never fails; rings made while nobody waits are kept as one
// pending wake-up, so a ring made between the owner's last look and its wait() is never
// lost. wait() completes at once when a ring is pending; take_pending() takes a pending
// ring without waiting. A wake-up may be spurious: the owner always looks at its sources
// again. Thread-safe; one task waits on a bell.
//
// A bell is the one wake-up of its owner: the sources hold a handle to it (WakeSlot) and
// ring it themselves when they change, so the owner waits on one operation whatever the
// number of sources, and never starts or cancels an operation per source.

#include <atomic>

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

  // A ring while an earlier one is still pending (not yet taken by a wait) only sets
  // the flag again: a burst of rings costs one hand-off to the waiter.
  void ring() {
    if (!pending_.exchange(true)) {
      (void)channel_.try_send(boost::system::error_code{});
    }
  }

  // Takes a pending ring without waiting; false when none was pending.
  bool take_pending() {
    bool taken = false;
    (void)channel_.try_receive([&taken](boost::system::error_code error) { taken = !error; });
    if (taken) {
      taken_();
    }
    return taken;
  }

  // Waits for a ring (taking it). A cancelled wait throws operation_aborted, like any
  // awaited Asio operation.
  boost::asio::awaitable<void> wait() {
    auto [error] =
        co_await channel_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (error) {
      throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
    taken_();
  }

  // The same, answering a cancelled wait with operation_aborted instead of throwing.
  boost::asio::awaitable<boost::system::error_code> wait_code() {
    auto [error] =
        co_await channel_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (error) {
      co_return boost::system::error_code(boost::asio::error::operation_aborted);
    }
    taken_();
    co_return boost::system::error_code{};
  }

private:
  // A taken ring clears the flag before the owner looks at its sources: a source that
  // changes after that look rings again and is sent; one that rang before the flag was
  // cleared changed before the look, which sees it.
  void taken_() { pending_.store(false); }

  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
  std::atomic<bool> pending_{false};
};

} // namespace kestrum
