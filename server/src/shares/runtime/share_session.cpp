#include "shares/runtime/share_session.hpp"

#include <utility>

namespace kestrum {

boost::asio::awaitable<void>
ShareSession::wait_until_batches_finished(boost::asio::any_io_executor executor) {
  auto subscription = finished_.subscribe(std::move(executor));
  while (batches_.load() != 0) {
    const bool alive = co_await subscription.changed();
    if (!alive) {
      co_return;
    }
  }
}

void ShareSession::raise(bool addition) noexcept {
  batches_.fetch_add(1);
  if (addition) {
    additions_.fetch_add(1);
  }
}

void ShareSession::release(bool addition) {
  if (addition) {
    additions_.fetch_sub(1);
  }
  if (batches_.fetch_sub(1) == 1) {
    finished_.set(finished_.get() + 1);
  }
}

ShareBatchHold::ShareBatchHold(std::shared_ptr<ShareSession> state, bool addition)
    : state_(std::move(state)), addition_(addition) {}

ShareBatchHold::ShareBatchHold(ShareBatchHold&& other) noexcept
    : state_(std::move(other.state_)), addition_(other.addition_) {}

ShareBatchHold& ShareBatchHold::operator=(ShareBatchHold&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    addition_ = other.addition_;
  }
  return *this;
}

void ShareBatchHold::release() noexcept {
  if (auto state = std::move(state_)) {
    state->release(addition_);
  }
}

ShareBatchHold hold_share_batch(std::shared_ptr<ShareSession> state, bool addition) {
  if (state) {
    state->raise(addition);
  }
  return ShareBatchHold(std::move(state), addition);
}

} // namespace kestrum
