// The trim decision: free room inside the arenas that grows by more than kTrimDrop from
// its lowest point since the last trim (a burst that ended and gave its room back) asks
// for one trim, and the count starts again from what the trim left; a steady load, or one
// that only uses up free room, never does.

#include "platform/heap_trim.hpp"

#include <cstddef>
#include <vector>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

constexpr std::size_t MiB = std::size_t{1} << 20;

TEST(HeapTrimDecision, TrimsOnceAfterEachGrowthOfTheFreeRoom) {
  struct Step {
    std::size_t free_bytes;
    bool trim;
    std::size_t left_by_trim = 0; // the free room the trim left, when it trims
  };
  const std::vector<Step> steps{
      {2 * MiB, false},                        // the start
      {1 * MiB, false},                        // allocations use up free room
      {1 * MiB + kTrimDrop, false},            // grown by exactly the drop: not yet
      // A burst that began and ended between two looks: only its room is left to see.
      {40 * MiB, true, 30 * MiB},              // trimmed: its top given back
      {30 * MiB + kTrimDrop, false},           // counted from what the trim left
      {10 * MiB, false},                       // a later burst takes the room again
      {10 * MiB + kTrimDrop + 1, true, 9 * MiB}, // and gives it back when it ends
      {9 * MiB, false},                        // trimmed: nothing more at the same level
  };
  HeapTrimDecision decision;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const bool trim = decision.trim_now(steps[i].free_bytes);
    EXPECT_EQ(trim, steps[i].trim) << "step " << i;
    if (trim) {
      decision.trimmed(steps[i].left_by_trim);
    }
  }
}

} // namespace
} // namespace kestrum
