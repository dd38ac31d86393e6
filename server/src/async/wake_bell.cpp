#include "async/wake_bell.hpp"

#include <mutex>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>

namespace kestrum {

// The bells of one execution context that have waited at least once. The context's
// shutdown destroys the waiters still stored in them, as it destroys its other pending
// operations: a waiter holds its coroutine, which often holds the bell in turn.
class WakeBellService : public boost::asio::execution_context::service {
public:
  static boost::asio::execution_context::id id; // NOLINT: Asio's service identity

  explicit WakeBellService(boost::asio::execution_context& context)
      : boost::asio::execution_context::service(context) {}

  void add(WakeBell& bell) {
    std::lock_guard lock(mutex_);
    if (shut_down_) {
      return;
    }
    bell.next_ = first_;
    bell.prev_ = nullptr;
    if (first_ != nullptr) {
      first_->prev_ = &bell;
    }
    first_ = &bell;
    bell.service_.store(this, std::memory_order_release);
  }

  void remove(WakeBell& bell) {
    std::lock_guard lock(mutex_);
    if (bell.service_.load(std::memory_order_acquire) != this) {
      return; // already unlinked by the shutdown
    }
    unlink(bell);
  }

  void shutdown() override {
    for (;;) {
      WakeBell* claimed = nullptr;
      {
        std::lock_guard lock(mutex_);
        shut_down_ = true;
        while (first_ != nullptr && claimed == nullptr) {
          WakeBell& bell = *first_;
          unlink(bell);
          if (bell.claim_waiter()) {
            claimed = &bell;
          }
        }
      }
      if (claimed == nullptr) {
        return;
      }
      // Outside the lock: destroying the waiter may destroy other bells of this context.
      claimed->destroy_(*claimed);
    }
  }

private:
  void unlink(WakeBell& bell) {
    if (bell.prev_ != nullptr) {
      bell.prev_->next_ = bell.next_;
    } else {
      first_ = bell.next_;
    }
    if (bell.next_ != nullptr) {
      bell.next_->prev_ = bell.prev_;
    }
    bell.prev_ = nullptr;
    bell.next_ = nullptr;
    bell.service_.store(nullptr, std::memory_order_release);
  }

  std::mutex mutex_;
  WakeBell* first_ = nullptr;
  bool shut_down_ = false;
};

boost::asio::execution_context::id WakeBellService::id;

WakeBell::~WakeBell() {
  if (WakeBellService* service = service_.load(std::memory_order_acquire)) {
    service->remove(*this);
  }
  if (claim_waiter()) {
    destroy_(*this);
  }
}

boost::asio::awaitable<void> WakeBell::wait() { return async_wait(boost::asio::use_awaitable); }

boost::asio::awaitable<boost::system::error_code> WakeBell::wait_code() {
  auto [error] = co_await async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return error;
}

void WakeBell::register_with_service(const boost::asio::any_io_executor& waiter_executor) {
  if (service_.load(std::memory_order_acquire) != nullptr || !waiter_executor) {
    return;
  }
  boost::asio::execution_context& context =
      boost::asio::query(waiter_executor, boost::asio::execution::context);
  boost::asio::use_service<WakeBellService>(context).add(*this);
}

} // namespace kestrum
