#include "runtime/login_outcome.hpp"

#include <chrono>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/wake_slot.hpp"

namespace kestrum {
namespace login_outcome_detail {

struct Queue {
  std::mutex mutex;
  std::optional<LoginOutcome> item;
  bool receiver_open = true;
  std::atomic<std::size_t> senders{0};
  WakeSlot wake; // the receiving session's bell
  // The connection watches waiting for the receiving end to go.
  std::vector<std::weak_ptr<WakeBell>> watchers;

  // Called once by the receiving end when it goes.
  void close_receiving_end() {
    std::optional<LoginOutcome> unread;
    std::vector<std::weak_ptr<WakeBell>> waiting;
    {
      std::lock_guard lock(mutex);
      receiver_open = false;
      unread = std::move(item);
      item.reset();
      waiting = std::move(watchers);
    }
    wake.set(nullptr);
    for (const auto& weak : waiting) {
      if (auto bell = weak.lock()) {
        bell->ring();
      }
    }
    // `unread` goes here, outside the lock: an accepted login ends in the registry.
  }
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
    queue_->wake.ring();
  }
  queue_.reset();
}

bool LoginOutcomeSender::try_send(LoginOutcome outcome) const {
  if (!queue_) {
    return false;
  }
  {
    std::lock_guard lock(queue_->mutex);
    if (!queue_->receiver_open || queue_->item) {
      return false;
    }
    queue_->item.emplace(std::move(outcome));
  }
  queue_->wake.ring();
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

void LoginOutcomeReceiver::attach(std::shared_ptr<WakeBell> bell) {
  queue_->wake.set(std::move(bell));
  queue_->wake.ring(); // whatever happened before the bell was there is looked at once
}

LoginOutcomeReceiver::Look LoginOutcomeReceiver::try_recv(std::optional<LoginOutcome>& out) {
  // Read before looking at the item: an answer sent before the last sender went is then
  // seen by the look that follows.
  const bool senders_gone = queue_->senders.load() == 0;
  std::lock_guard lock(queue_->mutex);
  if (queue_->item) {
    out.emplace(std::move(*queue_->item));
    queue_->item.reset();
    return Look::Value;
  }
  return senders_gone ? Look::Dropped : Look::Pending;
}

boost::asio::awaitable<std::optional<LoginOutcome>> LoginOutcomeReceiver::recv() {
  const auto executor = co_await boost::asio::this_coro::executor;
  auto bell = std::make_shared<WakeBell>(executor);
  attach(bell);
  for (;;) {
    std::optional<LoginOutcome> outcome;
    if (try_recv(outcome) != Look::Pending) {
      co_return outcome;
    }
    co_await bell->wait();
  }
}

bool LoginConnectionWatch::closed() const {
  if (!queue_) {
    return false;
  }
  std::lock_guard lock(queue_->mutex);
  return !queue_->receiver_open;
}

boost::asio::awaitable<void> LoginConnectionWatch::wait_closed() const {
  if (!queue_) {
    // A watch of no session never closes; it still ends when its waiter is cancelled.
    boost::asio::steady_timer never(co_await boost::asio::this_coro::executor,
                                    std::chrono::steady_clock::time_point::max());
    co_await never.async_wait(boost::asio::use_awaitable);
    co_return;
  }
  // Keeps the queue alive while the wait is pending.
  const std::shared_ptr<login_outcome_detail::Queue> queue = queue_;
  const auto executor = co_await boost::asio::this_coro::executor;
  auto bell = std::make_shared<WakeBell>(executor);
  {
    std::lock_guard lock(queue->mutex);
    if (!queue->receiver_open) {
      co_return;
    }
    queue->watchers.push_back(bell);
  }
  for (;;) {
    co_await bell->wait(); // a cancelled wait throws operation_aborted
    std::lock_guard lock(queue->mutex);
    if (!queue->receiver_open) {
      co_return;
    }
  }
}

LoginOutcomeChannel LoginOutcomeChannel::create(const boost::asio::any_io_executor& /*executor*/) {
  auto queue = std::make_shared<login_outcome_detail::Queue>();
  return LoginOutcomeChannel{LoginOutcomeSender(queue), LoginOutcomeReceiver(queue)};
}

} // namespace kestrum
