#include "linked_share_query/dispatch_places.hpp"

#include <utility>

namespace kestrum {

DispatchPlace& DispatchPlace::operator=(DispatchPlace&& other) noexcept {
  if (this != &other) {
    release();
    places_ = std::move(other.places_);
  }
  return *this;
}

DispatchPlace::~DispatchPlace() { release(); }

void DispatchPlace::release() noexcept {
  if (places_) {
    places_->free_.fetch_add(1);
    places_.reset();
  }
}

std::optional<DispatchPlace> DispatchPlaces::try_take() {
  std::size_t free = free_.load();
  while (free > 0) {
    if (free_.compare_exchange_weak(free, free - 1)) {
      return DispatchPlace(shared_from_this());
    }
  }
  return std::nullopt;
}

} // namespace kestrum
