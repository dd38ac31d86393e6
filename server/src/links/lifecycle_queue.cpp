#include "links/lifecycle_queue.hpp"

#include <atomic>

#include "async/bounded_queue.hpp"

namespace kestrum {

// An empty optional in the channel is the end marker, pushed by the last producer end.
// The channel holds one slot more than there are places so that the marker always fits:
// events in the channel never outnumber the places in use.
class LifecycleQueueState {
public:
  LifecycleQueueState(boost::asio::any_io_executor executor, std::size_t places)
      : channel(std::move(executor), places + 1), capacity(places) {}

  BoundedQueue<std::optional<SessionLifecycleEvent>> channel;
  const std::size_t capacity;
  std::atomic<std::size_t> places_in_use{0};
  std::atomic<std::size_t> producers{0};

  [[nodiscard]] bool reserve_place() noexcept {
    std::size_t used = places_in_use.load(std::memory_order_relaxed);
    do {
      if (used >= capacity) {
        return false;
      }
    } while (!places_in_use.compare_exchange_weak(used, used + 1, std::memory_order_acq_rel));
    return true;
  }
  void return_place() noexcept { places_in_use.fetch_sub(1, std::memory_order_acq_rel); }
};

namespace {

class QueuedPermit final : public LifecyclePermit {
public:
  explicit QueuedPermit(LifecycleProducer producer, LifecycleQueueState& state)
      : producer_(std::move(producer)), state_(&state) {}
  ~QueuedPermit() override {
    if (producer_) {
      state_->return_place();
    }
  }
  QueuedPermit(const QueuedPermit&) = delete;
  QueuedPermit& operator=(const QueuedPermit&) = delete;

  void send_presence(SessionPresence presence, bool logged_in) override {
    put(presence_event(std::move(presence), logged_in, lifecycle_unix_seconds()));
  }
  void send_data_port_change(DataPortChangeRequest request) override { put(std::move(request)); }
  void send_link_speed_change(LinkSpeedChangeRequest request) override { put(std::move(request)); }

private:
  // Fills the reserved place and releases the producer end. A second call does nothing.
  void put(SessionLifecycleEvent event) {
    if (!producer_) {
      return;
    }
    // Only a closed queue refuses: the consumer is gone and the place no longer matters.
    if (!state_->channel.try_push(std::optional<SessionLifecycleEvent>(std::move(event)))) {
      state_->return_place();
    }
    producer_.reset();
  }

  std::optional<LifecycleProducer> producer_;
  LifecycleQueueState* state_; // kept alive by producer_ while it is needed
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
  if (!state_ || !state_->channel.is_open() || !state_->reserve_place()) {
    return nullptr;
  }
  return std::make_unique<QueuedPermit>(LifecycleProducer(*this), *state_);
}

LifecycleReceiver::LifecycleReceiver(std::shared_ptr<LifecycleQueueState> state) noexcept
    : state_(std::move(state)) {}

LifecycleReceiver::~LifecycleReceiver() {
  if (state_) {
    state_->channel.close();
  }
}

std::optional<SessionLifecycleEvent>
LifecycleReceiver::take(std::optional<SessionLifecycleEvent> item) {
  if (!item) {
    ended_ = true;
    state_->channel.close();
    return std::nullopt;
  }
  state_->return_place();
  return item;
}

boost::asio::awaitable<std::optional<SessionLifecycleEvent>> LifecycleReceiver::pop() {
  if (ended_) {
    co_return std::nullopt;
  }
  std::optional<std::optional<SessionLifecycleEvent>> item = co_await state_->channel.pop();
  if (!item) {
    ended_ = true;
    co_return std::nullopt;
  }
  co_return take(std::move(*item));
}

std::optional<SessionLifecycleEvent> LifecycleReceiver::try_pop() {
  if (ended_) {
    return std::nullopt;
  }
  std::optional<std::optional<SessionLifecycleEvent>> item = state_->channel.try_pop();
  if (!item) {
    return std::nullopt;
  }
  return take(std::move(*item));
}

std::pair<LifecycleProducer, LifecycleReceiver>
make_lifecycle_queue(boost::asio::any_io_executor executor, std::size_t capacity) {
  auto state =
      std::make_shared<LifecycleQueueState>(std::move(executor), capacity == 0 ? 1 : capacity);
  return {LifecycleProducer(state), LifecycleReceiver(state)};
}

} // namespace kestrum
