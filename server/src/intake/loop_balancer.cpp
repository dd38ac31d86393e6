#include "intake/loop_balancer.hpp"

#include <limits>
#include <utility>

namespace kestrum {

LoopPlacement::LoopPlacement(LoopPlacement&& other) noexcept
    : balancer_(std::move(other.balancer_)), loop_(other.loop_) {}

LoopPlacement& LoopPlacement::operator=(LoopPlacement&& other) noexcept {
  if (this != &other) {
    release();
    balancer_ = std::move(other.balancer_);
    loop_ = other.loop_;
  }
  return *this;
}

LoopPlacement::~LoopPlacement() { release(); }

void LoopPlacement::release() noexcept {
  if (balancer_) {
    balancer_->live_[loop_].fetch_sub(1, std::memory_order_relaxed);
    balancer_.reset();
  }
}

std::shared_ptr<LoopBalancer> LoopBalancer::create(std::size_t loops) {
  return std::shared_ptr<LoopBalancer>(new LoopBalancer(loops));
}

std::size_t LoopBalancer::pick() noexcept {
  const std::size_t count = live_.size();
  const std::size_t first = next_.load(std::memory_order_relaxed) % count;
  std::size_t best = first;
  std::size_t fewest = std::numeric_limits<std::size_t>::max();
  for (std::size_t step = 0; step < count; ++step) {
    const std::size_t loop = (first + step) % count;
    const std::size_t live = live_[loop].load(std::memory_order_relaxed);
    if (live < fewest) {
      fewest = live;
      best = loop;
    }
  }
  next_.store(best + 1, std::memory_order_relaxed);
  return best;
}

LoopPlacement LoopBalancer::place(std::size_t loop) {
  live_[loop].fetch_add(1, std::memory_order_relaxed);
  return LoopPlacement(shared_from_this(), loop);
}

} // namespace kestrum
