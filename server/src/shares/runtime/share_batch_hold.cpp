#include "shares/runtime/share_batch_hold.hpp"

#include <utility>

namespace kestrum {

boost::asio::awaitable<void>
ShareBatchCounters::wait_until_batches_finished(boost::asio::any_io_executor executor) {
  auto subscription = finished_.subscribe(std::move(executor));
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
  if (batches_.fetch_sub(1) == 1) {
    finished_.set(finished_.get() + 1);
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
