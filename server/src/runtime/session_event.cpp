/*
 * Hands events from many senders to one receiver through a bounded queue, with a line of linked
 * offers behind it for posts that found no room. One mutex guards the items, the open flag and the
 * links inside waiting offers. Taking an event out admits the first offer in line; closing the
 * receiver refuses them all. Bells are rung and dropped events destroyed after the mutex is
 * released.
 */
#include "runtime/session_event.hpp"

#include <utility>

#include <boost/asio/this_coro.hpp>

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

// Leaves the moved queue's count alone: the place passes over from `other`, whose null pointer
// makes its own drop() do nothing.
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
  // fetch_sub returns the count before the subtraction, so 1 means this was the last sender.
  if (queue_->senders.fetch_sub(1) == 1) {
    queue_->bell->ring();
  }
  queue_.reset();
}

bool SessionEventSender::try_post(SessionEvent event) const {
  if (!queue_) {
    return false;
  }
  {
    std::lock_guard lock(queue_->mutex);
    // Hand-overs already in line come first: a post never overtakes them.
    if (!queue_->open || queue_->items.size() >= queue_->capacity || queue_->first_waiting) {
      return false;
    }
    queue_->items.push_back(std::move(event));
  }
  queue_->bell->ring();
  return true;
}

boost::asio::awaitable<bool> SessionEventSender::post(SessionEvent event) const {
  if (!queue_) {
    co_return false;
  }
  const auto executor = co_await boost::asio::this_coro::executor;
  auto bell = std::make_shared<WakeBell>(executor);
  SessionEventOffer offer;
  offer.start(*this, std::move(event), bell);
  for (;;) {
    const SessionEventOffer::State state = offer.state();
    if (state != SessionEventOffer::State::Waiting) {
      co_return state == SessionEventOffer::State::Queued;
    }
    const boost::system::error_code error = co_await bell->wait_code();
    if (error) {
      offer.withdraw(); // cancelled: the event is dropped
      // The receiver may have admitted the offer before withdraw() got the lock; the state then
      // still reads Queued and the post counts as done.
      co_return offer.state() == SessionEventOffer::State::Queued;
    }
  }
}

// Only an offer put in line keeps `queue_`, so withdraw() has nothing to undo for one that was
// queued or refused at once.
void SessionEventOffer::start(const SessionEventSender& sender, SessionEvent event,
                              std::shared_ptr<WakeBell> bell, bool ring_when_queued) {
  withdraw();
  const std::shared_ptr<session_event_detail::Queue>& queue = sender.queue_;
  if (!queue) {
    state_.store(State::Refused, std::memory_order_release);
    return;
  }
  {
    std::lock_guard lock(queue->mutex);
    if (!queue->open) {
      state_.store(State::Refused, std::memory_order_release);
      return;
    }
    if (queue->items.size() < queue->capacity && !queue->first_waiting) {
      queue->items.push_back(std::move(event));
      state_.store(State::Queued, std::memory_order_release);
    } else {
      queue_ = queue;
      event_ = std::move(event);
      bell_ = std::move(bell);
      ring_when_queued_ = ring_when_queued;
      previous_ = queue->last_waiting;
      next_ = nullptr;
      if (queue->last_waiting) {
        queue->last_waiting->next_ = this;
      } else {
        queue->first_waiting = this;
      }
      queue->last_waiting = this;
      state_.store(State::Waiting, std::memory_order_release);
      return;
    }
  }
  queue->bell->ring();
}

void SessionEventOffer::withdraw() noexcept {
  if (!queue_) {
    return;
  }
  SessionEvent dropped;
  {
    std::lock_guard lock(queue_->mutex);
    // The receiver may have queued or refused the offer meanwhile, and has then unlinked it
    // already. Every change away from Waiting is made under this lock, so a relaxed load is
    // enough.
    if (state_.load(std::memory_order_relaxed) == State::Waiting) {
      queue_->unlink(*this);
      dropped = std::move(event_);
      state_.store(State::Idle, std::memory_order_release);
    }
  }
  // Released after the lock's scope, since this may be the last handle on the queue that holds the
  // mutex.
  queue_.reset();
  bell_.reset();
  // `dropped` goes here, outside the queue's lock: its reply may wake its requester.
}

namespace session_event_detail {

// Needs the lock held and an offer that is in line: one without neighbours is taken for the only
// one, and both ends of the line become null. With A, B, C waiting, removing B links A to C and C
// back to A.
void Queue::unlink(SessionEventOffer& offer) noexcept {
  if (offer.previous_) {
    offer.previous_->next_ = offer.next_;
  } else {
    first_waiting = offer.next_;
  }
  if (offer.next_) {
    offer.next_->previous_ = offer.previous_;
  } else {
    last_waiting = offer.previous_;
  }
  offer.next_ = nullptr;
  offer.previous_ = nullptr;
}

// Called after one event was taken, so a full queue of 4 goes to 3 and back to 4. `ring` is left
// untouched when the offer wants no wake-up on queueing.
void Queue::admit_waiting(std::shared_ptr<WakeBell>& ring) {
  SessionEventOffer* offer = first_waiting;
  if (offer == nullptr || items.size() >= capacity) {
    return;
  }
  unlink(*offer);
  items.push_back(std::move(offer->event_));
  if (offer->ring_when_queued_) {
    ring = std::move(offer->bell_);
  }
  // The offer's owner may look (and go) as soon as the state reads Queued; it keeps its
  // own handle on the queue until it withdraws, which takes this lock first.
  offer->state_.store(SessionEventOffer::State::Queued, std::memory_order_release);
}

} // namespace session_event_detail

// The queue's own bell is not rung for an admitted offer, so a caller woken by that bell must keep
// taking until nothing comes back.
std::optional<SessionEvent> SessionEventReceiver::try_take() {
  std::optional<SessionEvent> event;
  std::shared_ptr<WakeBell> admitted;
  {
    std::lock_guard lock(queue_->mutex);
    if (queue_->items.empty()) {
      return std::nullopt;
    }
    event.emplace(queue_->items.take_front());
    queue_->admit_waiting(admitted);
  }
  if (admitted) {
    admitted->ring();
  }
  return event;
}

SessionEventReceiver& SessionEventReceiver::operator=(SessionEventReceiver&& other) noexcept {
  if (this != &other) {
    close();
    queue_ = std::move(other.queue_);
  }
  return *this;
}

SessionEventReceiver::~SessionEventReceiver() { close(); }

void SessionEventReceiver::close() noexcept {
  if (!queue_) {
    return;
  }
  // Declared outside the lock's scope so that the events, and the replies they carry, are
  // destroyed only after the bells have rung.
  RingQueue<SessionEvent> discarded;
  std::vector<SessionEvent> refused;
  std::vector<std::shared_ptr<WakeBell>> bells;
  {
    std::lock_guard lock(queue_->mutex);
    queue_->open = false;
    discarded = std::move(queue_->items);
    while (SessionEventOffer* offer = queue_->first_waiting) {
      queue_->unlink(*offer);
      refused.push_back(std::move(offer->event_));
      // Taken whatever `ring_when_queued_` says: an owner that wanted no wake-up on queueing must
      // still learn of a refusal.
      bells.push_back(std::move(offer->bell_));
      offer->state_.store(SessionEventOffer::State::Refused, std::memory_order_release);
    }
  }
  for (const std::shared_ptr<WakeBell>& bell : bells) {
    if (bell) {
      bell->ring();
    }
  }
  queue_.reset();
}

// The sender counts itself when built, so `senders` is already 1 when the channel is returned.
SessionEventChannel SessionEventChannel::create(const boost::asio::any_io_executor& executor,
                                                std::size_t capacity) {
  auto queue = std::make_shared<session_event_detail::Queue>(executor, capacity);
  return SessionEventChannel{SessionEventSender(queue), SessionEventReceiver(queue)};
}

} // namespace kestrum
