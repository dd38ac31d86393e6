#include "async/keyed_lanes.hpp"

#include <map>
#include <mutex>
#include <optional>
#include <utility>

namespace kestrum {

namespace keyed_lanes_detail {

struct Lane {
  AsyncSemaphore semaphore;
  std::size_t users = 0; // tasks holding or waiting for the lane
};

struct State {
  std::mutex mutex;
  std::map<std::string, Lane, std::less<>> lanes;

  // One task fewer for `key`'s lane; the lane goes with its last.
  void forget(const std::string& key) noexcept {
    const std::lock_guard lock(mutex);
    const auto found = lanes.find(key);
    if (found != lanes.end() && --found->second.users == 0) {
      lanes.erase(found);
    }
  }
};

} // namespace keyed_lanes_detail

namespace {

// Counts a task out of its lane however its wait ends.
struct LaneUser {
  std::shared_ptr<keyed_lanes_detail::State> state;
  const std::string* key;
  bool entered = false;
  ~LaneUser() {
    if (!entered) {
      state->forget(*key);
    }
  }
};

} // namespace

LaneTurn& LaneTurn::operator=(LaneTurn&& other) noexcept {
  if (this != &other) {
    leave();
    state_ = std::move(other.state_);
    key_ = std::move(other.key_);
    permit_ = std::move(other.permit_);
  }
  return *this;
}

void LaneTurn::leave() noexcept {
  if (!state_) {
    return;
  }
  permit_.release();
  state_->forget(key_);
  state_.reset();
}

KeyedLanes::KeyedLanes() : state_(std::make_shared<keyed_lanes_detail::State>()) {}

boost::asio::awaitable<LaneTurn> KeyedLanes::enter(std::string key) const {
  AsyncSemaphore semaphore = [&] {
    const std::lock_guard lock(state_->mutex);
    auto found = state_->lanes.find(key);
    if (found == state_->lanes.end()) {
      // One permit can always be counted.
      found = state_->lanes.emplace(key, keyed_lanes_detail::Lane{*AsyncSemaphore::create(1), 0})
                  .first;
    }
    ++found->second.users;
    return found->second.semaphore;
  }();
  LaneUser user{state_, &key};
  auto acquiring = semaphore.acquire();
  std::optional<SemaphorePermit> permit = co_await std::move(acquiring);
  // A lane's semaphore is never closed, so a permit always comes.
  user.entered = true;
  co_return LaneTurn(state_, std::move(key), permit ? std::move(*permit) : SemaphorePermit{});
}

std::size_t KeyedLanes::open_lanes() const {
  const std::lock_guard lock(state_->mutex);
  return state_->lanes.size();
}

} // namespace kestrum
