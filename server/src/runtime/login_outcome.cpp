#include "runtime/login_outcome.hpp"

#include <chrono>
#include <exception>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include "async/bounded_queue.hpp"
#include "async/wake_bell.hpp"

namespace kestrum {
namespace login_outcome_detail {

struct Queue {
  explicit Queue(const boost::asio::any_io_executor& executor)
      : items(executor, 1), bell(executor), receiver_gone(executor, 0) {}

  // Called once by the receiving end when it goes.
  void close_receiving_end() {
    items.close();
    receiver_gone.close();
  }

  BoundedQueue<LoginOutcome> items;
  WakeBell bell;
  std::atomic<std::size_t> senders{0};
  // Nothing is ever sent on it: closing it wakes every connection watch at once.
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> receiver_gone;
};

} // namespace login_outcome_detail

LoginOutcomeSender::LoginOutcomeSender(std::shared_ptr<login_outcome_detail::Queue> queue)
    : queue_(std::move(queue)) {
  if (queue_) {
    queue_->senders.fetch_add(1);
  }
}

LoginOutcomeSender::LoginOutcomeSender(const LoginOutcomeSender& other)
    : LoginOutcomeSender(other.queue_) {}

LoginOutcomeSender& LoginOutcomeSender::operator=(const LoginOutcomeSender& other) {
  if (this != &other) {
    LoginOutcomeSender copy(other);
    *this = std::move(copy);
  }
  return *this;
}

LoginOutcomeSender& LoginOutcomeSender::operator=(LoginOutcomeSender&& other) noexcept {
  if (this != &other) {
    drop();
    queue_ = std::move(other.queue_);
  }
  return *this;
}

LoginOutcomeSender::~LoginOutcomeSender() { drop(); }

void LoginOutcomeSender::drop() noexcept {
  if (!queue_) {
    return;
  }
  if (queue_->senders.fetch_sub(1) == 1) {
    queue_->bell.ring();
  }
  queue_.reset();
}

bool LoginOutcomeSender::try_send(LoginOutcome outcome) const {
  if (!queue_ || !queue_->items.try_push(std::move(outcome))) {
    return false;
  }
  queue_->bell.ring();
  return true;
}

LoginOutcomeReceiver& LoginOutcomeReceiver::operator=(LoginOutcomeReceiver&& other) noexcept {
  if (this != &other) {
    if (queue_) {
      queue_->close_receiving_end();
    }
    queue_ = std::move(other.queue_);
  }
  return *this;
}

LoginOutcomeReceiver::~LoginOutcomeReceiver() {
  if (queue_) {
    queue_->close_receiving_end();
  }
}

boost::asio::awaitable<std::optional<LoginOutcome>> LoginOutcomeReceiver::recv() {
  for (;;) {
    if (std::optional<LoginOutcome> outcome = queue_->items.try_pop()) {
      co_return outcome;
    }
    if (queue_->senders.load() == 0) {
      // A last sender may have answered right before it went.
      co_return queue_->items.try_pop();
    }
    co_await queue_->bell.wait();
  }
}

bool LoginConnectionWatch::closed() const {
  return queue_ != nullptr && !queue_->receiver_gone.is_open();
}

boost::asio::awaitable<void> LoginConnectionWatch::wait_closed() const {
  if (!queue_) {
    // A watch of no session never closes; it still ends when its waiter is cancelled.
    boost::asio::steady_timer never(co_await boost::asio::this_coro::executor,
                                    std::chrono::steady_clock::time_point::max());
    co_await never.async_wait(boost::asio::use_awaitable);
    co_return;
  }
  // Keeps the channel alive while the wait is pending.
  const std::shared_ptr<login_outcome_detail::Queue> queue = queue_;
  if (!queue->receiver_gone.is_open()) {
    co_return;
  }
  auto [error] = co_await queue->receiver_gone.async_receive(
      boost::asio::as_tuple(boost::asio::use_awaitable));
  if (error && queue->receiver_gone.is_open()) {
    // Woken by a cancellation, not by the receiving end going.
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
}

LoginOutcomeChannel LoginOutcomeChannel::create(const boost::asio::any_io_executor& executor) {
  auto queue = std::make_shared<login_outcome_detail::Queue>(executor);
  return LoginOutcomeChannel{LoginOutcomeSender(queue), LoginOutcomeReceiver(queue)};
}

} // namespace kestrum
