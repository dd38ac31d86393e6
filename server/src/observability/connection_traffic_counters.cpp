/*
 * Adds to one counter by compare-and-swap, clamping at the maximum; an index outside the array is
 * ignored.
 */
#include "observability/connection_traffic_counters.hpp"

#include <limits>

namespace kestrum {

void ConnectionTrafficCounters::add(std::size_t counter, std::uint64_t bytes) noexcept {
  if (counter >= kCount) {
    return;
  }
  auto& cell = counters_[counter];
  std::uint64_t current = cell.load(std::memory_order_relaxed);
  for (;;) {
    // A failed exchange reloads current, so the room must be worked out again on each pass.
    const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - current;
    const std::uint64_t next = bytes > room ? std::numeric_limits<std::uint64_t>::max()
                                            : current + bytes;
    if (cell.compare_exchange_weak(current, next, std::memory_order_relaxed)) {
      return;
    }
  }
}

} // namespace kestrum
