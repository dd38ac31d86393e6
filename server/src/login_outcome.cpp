/*
 * Carries a login's outcome from one or more sender copies to a receiver that waits as a
 * coroutine. Both ends share one queue: a sender pushes and then rings the bell, and the receiver
 * looks again after each wake. The last sender to go rings too, so the receiver learns that no
 * answer will come.
 */
#include "login_outcome.hpp"

#include <exception>
#include <utility>

#include "bounded_queue.hpp"
#include "wake_bell.hpp"

namespace kestrum {
namespace login_outcome_detail {

struct Queue {
  explicit Queue(const boost::asio::any_io_executor& executor)
      : items(executor, 1), bell(executor) {}
  BoundedQueue<LoginOutcome> items;
  WakeBell bell;
  // Counts the sender objects on this queue. The shared_ptr's own count could not serve, as the
  // receiver holds a reference as well.
  std::atomic<std::size_t> senders{0};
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
    // The copy is counted before the old queue is dropped. When two senders already share one
    // queue, its count goes 2, 3, 2 and does not touch 0.
    LoginOutcomeSender copy(other);
    *this = std::move(copy);
  }
  return *this;
}

LoginOutcomeSender& LoginOutcomeSender::operator=(LoginOutcomeSender&& other) noexcept {
  if (this != &other) {
    drop();
    // The source's place in the count moves along with the pointer, so the count stays as it is
    // and the emptied source has nothing to drop.
    queue_ = std::move(other.queue_);
  }
  return *this;
}

LoginOutcomeSender::~LoginOutcomeSender() { drop(); }

void LoginOutcomeSender::drop() noexcept {
  if (!queue_) {
    return;
  }
  // fetch_sub returns the value before the decrement, so 1 marks the last sender. The ring follows
  // the decrement so that the woken receiver can read 0.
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
      queue_->items.close();
    }
    queue_ = std::move(other.queue_);
  }
  return *this;
}

LoginOutcomeReceiver::~LoginOutcomeReceiver() {
  if (queue_) {
    queue_->items.close();
  }
}

// The receiver must hold a queue and outlive the wait. None means that the senders are gone and
// the queue is empty.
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

LoginOutcomeChannel LoginOutcomeChannel::create(const boost::asio::any_io_executor& executor) {
  auto queue = std::make_shared<login_outcome_detail::Queue>(executor);
  // The sender is counted as it is built, so recv cannot take a fresh channel for an abandoned
  // one.
  return LoginOutcomeChannel{LoginOutcomeSender(queue), LoginOutcomeReceiver(queue)};
}

} // namespace kestrum
