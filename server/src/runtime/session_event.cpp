#include "runtime/session_event.hpp"

#include <utility>

namespace kestrum {

SessionEventSender::SessionEventSender(std::shared_ptr<session_event_detail::Queue> queue)
    : queue_(std::move(queue)) {
  if (queue_) {
    queue_->senders.fetch_add(1);
  }
}

SessionEventSender::SessionEventSender(const SessionEventSender& other)
    : SessionEventSender(other.queue_) {}

SessionEventSender& SessionEventSender::operator=(const SessionEventSender& other) {
  if (this != &other) {
    SessionEventSender copy(other);
    *this = std::move(copy);
  }
  return *this;
}

SessionEventSender& SessionEventSender::operator=(SessionEventSender&& other) noexcept {
  if (this != &other) {
    drop();
    queue_ = std::move(other.queue_);
  }
  return *this;
}

SessionEventSender::~SessionEventSender() { drop(); }

void SessionEventSender::drop() noexcept {
  if (!queue_) {
    return;
  }
  if (queue_->senders.fetch_sub(1) == 1) {
    queue_->bell->ring();
  }
  queue_.reset();
}

bool SessionEventSender::try_post(SessionEvent event) const {
  if (!queue_ || !queue_->items.try_push(std::move(event))) {
    return false;
  }
  queue_->bell->ring();
  return true;
}

boost::asio::awaitable<bool> SessionEventSender::post(SessionEvent event) const {
  if (!queue_) {
    co_return false;
  }
  const std::shared_ptr<session_event_detail::Queue> queue = queue_;
  const bool queued = co_await queue->items.push(std::move(event));
  if (queued) {
    queue->bell->ring();
  }
  co_return queued;
}

SessionEventReceiver& SessionEventReceiver::operator=(SessionEventReceiver&& other) noexcept {
  if (this != &other) {
    if (queue_) {
      queue_->items.close();
    }
    queue_ = std::move(other.queue_);
  }
  return *this;
}

SessionEventReceiver::~SessionEventReceiver() {
  if (queue_) {
    queue_->items.close();
  }
}

SessionEventChannel SessionEventChannel::create(const boost::asio::any_io_executor& executor,
                                                std::size_t capacity) {
  auto queue = std::make_shared<session_event_detail::Queue>(executor, capacity);
  return SessionEventChannel{SessionEventSender(queue), SessionEventReceiver(queue)};
}

} // namespace kestrum
