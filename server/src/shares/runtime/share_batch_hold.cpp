/*
 * Counts a session's unfinished batches and wakes waiting coroutines when the count falls to zero.
 * A hold raises the counters once and gives them back through release, its destructor or a move
 * assignment over it.
 */
#include "shares/runtime/share_batch_hold.hpp"

#include <utility>

namespace kestrum {

boost::asio::awaitable<void>
ShareBatchCounters::wait_until_batches_finished(boost::asio::any_io_executor executor) {
  if (batches_.load() == 0) {
    co_return;
  }
  std::shared_ptr<WatchValue<std::uint64_t>> finished = finished_.load();
  if (!finished) {
    auto made = std::make_shared<WatchValue<std::uint64_t>>(0);
    // When another waiter installed its watch first, the failed exchange loads that one into
    // `finished`, so both wait on the same watch.
    finished = finished_.compare_exchange_strong(finished, made) ? std::move(made) : finished;
  }
  // Subscribing before the counter is read closes a gap: a drop to zero before the read is seen by
  // the read, a later one by the subscription.
  auto subscription = finished->subscribe(std::move(executor));
  // Only the counters keep the watch, so their end still ends the wait.
  finished.reset();
  while (batches_.load() != 0) {
    const bool alive = co_await subscription.changed();
    if (!alive) {
      co_return;
    }
  }
}

void ShareBatchCounters::raise(bool addition) noexcept {
  batches_.fetch_add(1);
  if (addition) {
    additions_.fetch_add(1);
  }
}

void ShareBatchCounters::release(bool addition) {
  if (addition) {
    additions_.fetch_sub(1);
  }
  // fetch_sub returns the value before the subtraction, so 1 means this release reached zero.
  if (batches_.fetch_sub(1) == 1) {
    if (const std::shared_ptr<WatchValue<std::uint64_t>> finished = finished_.load()) {
      finished->set(finished->get() + 1);
    }
  }
}

ShareBatchHold::ShareBatchHold(ShareBatchHold&& other) noexcept
    : counters_(std::move(other.counters_)), addition_(other.addition_) {}

ShareBatchHold& ShareBatchHold::operator=(ShareBatchHold&& other) noexcept {
  if (this != &other) {
    release();
    counters_ = std::move(other.counters_);
    addition_ = other.addition_;
  }
  return *this;
}

ShareBatchHold ShareBatchHold::raise(std::shared_ptr<ShareBatchCounters> counters, bool addition) {
  if (counters) {
    counters->raise(addition);
  }
  return ShareBatchHold(std::move(counters), addition);
}

void ShareBatchHold::release() noexcept {
  if (auto counters = std::move(counters_)) {
    counters->release(addition_);
  }
}

} // namespace kestrum
