// The trim decision: free room inside the arenas that grows by more than kTrimDrop from
// its lowest point since the last trim (a burst that gave its room back) asks for one trim
// once the memory in use has settled (moved by less than kTrimSettled since the last
// look), and the count starts again from what the trim left; a steady load, one that only
// uses up free room, or a burst still under way never does.

#include "platform/heap_trim.hpp"

#include <cstddef>
#include <vector>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

constexpr std::size_t MiB = std::size_t{1} << 20;

TEST(HeapTrimDecision, TrimsOnceAfterEachSettledGrowthOfTheFreeRoom) {
  struct Step {
    std::size_t free_bytes;
    std::size_t in_use;
    bool trim;
    std::size_t left_by_trim = 0; // the free room the trim left, when it trims
  };
  const std::vector<Step> steps{
      {2 * MiB, 40 * MiB, false},                 // the start
      {1 * MiB, 41 * MiB, false},                 // allocations use up free room
      {1 * MiB + kTrimDrop, 41 * MiB, false},     // grown by exactly the drop: not yet
      // A burst under way: its transient room comes and goes while the memory in use grows.
      {30 * MiB, 120 * MiB, false},
      // It ended between two looks: only its room is left to see, and the use has settled.
      {40 * MiB, 120 * MiB + kTrimSettled - 1, true, 30 * MiB},
      {30 * MiB + kTrimDrop, 120 * MiB, false},   // counted from what the trim left
      {10 * MiB, 150 * MiB, false},               // a later burst takes the room again
      {10 * MiB + kTrimDrop + 1, 150 * MiB - kTrimSettled, false}, // its use still moving
      {10 * MiB + kTrimDrop + 1, 150 * MiB - kTrimSettled, true, 9 * MiB}, // and settled
      {9 * MiB, 150 * MiB, false},                // trimmed: nothing more at the same level
  };
  HeapTrimDecision decision;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const bool trim = decision.trim_now(steps[i].free_bytes, steps[i].in_use);
    EXPECT_EQ(trim, steps[i].trim) << "step " << i;
    if (trim) {
      decision.trimmed(steps[i].left_by_trim);
    }
  }
}

} // namespace
} // namespace kestrum
