#include "links/lifecycle_queue.hpp"

#include <atomic>

#include "async/async_semaphore.hpp"
#include "async/bounded_queue.hpp"

namespace kestrum {

namespace {

// An item in the channel with the place it holds; the place goes back when the consumer
// takes the item out, or when the item is discarded.
struct QueuedLifecycleItem {
  LifecycleItem item;
  SemaphorePermit place;
};

} // namespace

// An empty optional in the channel is the end marker, pushed by the last producer end.
// The channel holds one slot more than there are places so that the marker always fits:
// items in the channel never outnumber the places in use, so a push made with a place
// only fails on a closed channel.
class LifecycleQueueState {
public:
  LifecycleQueueState(boost::asio::any_io_executor executor, std::size_t capacity)
      : channel(std::move(executor), capacity + 1),
        places(AsyncSemaphore::create(capacity).value()) {}

  BoundedQueue<std::optional<QueuedLifecycleItem>> channel;
  AsyncSemaphore places;
  std::atomic<std::size_t> producers{0};

  void close() {
    channel.close();
    places.close();
  }
};

namespace {

LifecycleItem as_item(SessionLifecycleEvent event) {
  return std::visit([](auto& alternative) { return LifecycleItem(std::move(alternative)); }, event);
}

class QueuedPermit final : public LifecyclePermit {
public:
  QueuedPermit(LifecycleProducer producer, LifecycleQueueState& state, SemaphorePermit place)
      : producer_(std::move(producer)), state_(&state), place_(std::move(place)) {}

  void send_presence(SessionPresence presence, bool logged_in) override {
    put(presence_event(std::move(presence), logged_in, lifecycle_unix_seconds()));
  }
  void send_data_port_change(DataPortChangeRequest request) override { put(std::move(request)); }
  void send_link_speed_change(LinkSpeedChangeRequest request) override { put(std::move(request)); }

private:
  // Fills the reserved place and releases the producer end. A second call does nothing.
  // Only a closed queue refuses: the consumer is gone and the place no longer matters.
  void put(SessionLifecycleEvent event) {
    if (!producer_) {
      return;
    }
    (void)state_->channel.try_push(QueuedLifecycleItem{as_item(std::move(event)), std::move(place_)});
    producer_.reset();
  }

  std::optional<LifecycleProducer> producer_;
  LifecycleQueueState* state_; // kept alive by producer_ while it is needed
  SemaphorePermit place_;      // given back unused when nothing was sent
};

} // namespace

LifecycleProducer::LifecycleProducer(std::shared_ptr<LifecycleQueueState> state) noexcept
    : state_(std::move(state)) {
  if (state_) {
    state_->producers.fetch_add(1, std::memory_order_relaxed);
  }
}

LifecycleProducer::LifecycleProducer(const LifecycleProducer& other) noexcept
    : LifecycleProducer(other.state_) {}

LifecycleProducer& LifecycleProducer::operator=(const LifecycleProducer& other) noexcept {
  if (this != &other) {
    LifecycleProducer copy(other);
    *this = std::move(copy);
  }
  return *this;
}

LifecycleProducer& LifecycleProducer::operator=(LifecycleProducer&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

LifecycleProducer::~LifecycleProducer() {
  release();
}

void LifecycleProducer::release() noexcept {
  if (state_ && state_->producers.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    (void)state_->channel.try_push(std::nullopt);
  }
  state_.reset();
}

std::unique_ptr<LifecyclePermit> LifecycleProducer::try_reserve() const {
  if (!state_ || !state_->channel.is_open()) {
    return nullptr;
  }
  std::optional<SemaphorePermit> place = state_->places.try_acquire();
  if (!place) {
    return nullptr;
  }
  return std::make_unique<QueuedPermit>(LifecycleProducer(*this), *state_, std::move(*place));
}

boost::asio::awaitable<bool> LifecycleProducer::push_job(LifecycleJob job) const {
  // This end (and so the queue) stays alive while the job waits: a copy of it is held.
  const LifecycleProducer self(*this);
  if (!self.state_ || !self.state_->channel.is_open()) {
    co_return false;
  }
  std::optional<SemaphorePermit> place = co_await self.state_->places.acquire();
  if (!place) {
    co_return false;
  }
  co_return self.state_->channel.try_push(
      QueuedLifecycleItem{LifecycleItem(std::move(job)), std::move(*place)});
}

LifecycleReceiver::LifecycleReceiver(std::shared_ptr<LifecycleQueueState> state) noexcept
    : state_(std::move(state)) {}

LifecycleReceiver::~LifecycleReceiver() {
  if (state_) {
    state_->close();
  }
}

namespace {

// The item of a popped channel element with its place given back; none for the end
// marker, which also closes the queue.
std::optional<LifecycleItem> take_item(LifecycleQueueState& state,
                                       std::optional<QueuedLifecycleItem> queued, bool& ended) {
  if (!queued) {
    ended = true;
    state.close();
    return std::nullopt;
  }
  queued->place.release();
  return std::move(queued->item);
}

} // namespace

boost::asio::awaitable<std::optional<LifecycleItem>> LifecycleReceiver::pop() {
  if (ended_) {
    co_return std::nullopt;
  }
  std::optional<std::optional<QueuedLifecycleItem>> queued = co_await state_->channel.pop();
  if (!queued) {
    ended_ = true;
    co_return std::nullopt;
  }
  co_return take_item(*state_, std::move(*queued), ended_);
}

std::optional<LifecycleItem> LifecycleReceiver::try_pop() {
  if (ended_) {
    return std::nullopt;
  }
  std::optional<std::optional<QueuedLifecycleItem>> queued = state_->channel.try_pop();
  if (!queued) {
    return std::nullopt;
  }
  return take_item(*state_, std::move(*queued), ended_);
}

std::pair<LifecycleProducer, LifecycleReceiver>
make_lifecycle_queue(boost::asio::any_io_executor executor, std::size_t capacity) {
  auto state =
      std::make_shared<LifecycleQueueState>(std::move(executor), capacity == 0 ? 1 : capacity);
  return {LifecycleProducer(state), LifecycleReceiver(state)};
}

} // namespace kestrum
